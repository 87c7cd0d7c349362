#pragma once
// Sends a prompt to the node a node identifier names: the browser, MCP and Claude Code nodes
// by their fixed identifiers, anything else to the primary node. Records every call in the
// recent-requests ring.
#include <optional>
#include <string>

#include "core/json.hpp"
#include "nodes/node_runners.hpp"
#include "nodes/primary_node.hpp"
#include "nodes/recent_requests.hpp"

namespace vantrel {

class NodeService {
 public:
  static constexpr const char* BROWSER_NODE_ID = "257a11a0-49d2-41fd-9543-12516e4af42a";
  static constexpr const char* MCP_NODE_ID = "daede182-3abc-44fa-88e0-7238ab283945";
  static constexpr const char* CLAUDE_CODE_NODE_ID = "94a440ca-ea11-42e7-9c78-4be597204f00";

  // The ring and the primary node are shared, not owned.
  explicit NodeService(RecentRequests& recent_requests, PrimaryNode* primary = nullptr,
                       NodeRunners runners = default_node_runners());

  // Blocks until the node has finished. Never throws. `node_id` and `prompt` are taken as the
  // caller received them, so a prompt that is not text fails here and is recorded.
  json use_node(const json& node_id, const json& prompt, const std::optional<std::string>& person_id);

 private:
  json run(const std::string& node_id, const json& prompt, const std::optional<std::string>& person_id);

  RecentRequests& recent_requests_;
  PrimaryNode* primary_;
  NodeRunners runners_;
};

}  // namespace vantrel
