#pragma once
// The node API under /api/node/: no sign-in; callers are programs.
#include <functional>
#include <string>

#include "core/json.hpp"
#include "nodes/node_service.hpp"
#include "nodes/primary_node.hpp"
#include "nodes/recent_requests.hpp"
#include "server/web_app.hpp"

namespace vantrel {

// Writes a note on an event, as the state store does; true when it was stored.
using NoteWriter = std::function<bool(const json& event_id, const std::string& note, const json& task_id,
                                      const json& person_id)>;

struct NodeApi {
  RecentRequests& recent_requests;
  PrimaryNode& primary;
  NodeService& node_service;
  NoteWriter create_node_note;
};

void register_node_routes(WebApp& app, NodeApi api);

// The acceptance text of the extended route, kept byte for byte.
extern const char* const kExtendedAcceptedMessage;

}  // namespace vantrel
