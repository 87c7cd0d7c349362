#pragma once
// Pieces the orchestrator, its tools and the node oracle share; not part of the public API.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_client.hpp"
#include "llm/tool.hpp"
#include "services/orchestrator_service.hpp"

namespace vantrel::orchestrator_detail {

// The agent's seven tools, in the order the model is given them.
std::vector<llm::Tool> make_orchestrator_tools();

// Text with ASCII white space removed from both ends (what "blank" means for arguments).
std::string strip(std::string_view text);
// The first `count` characters (code points, not bytes) of UTF-8 text.
std::string first_characters(std::string_view text, std::size_t count);
std::size_t character_count(std::string_view text);

// A member of a record as text: a text as it is, null or absent as "", anything else as JSON.
std::string text_member(const json& record, const std::string& name);

// GET `path` under the orchestrator's Orsivo base with its headers. A request that got no
// answer (connection, time-out) throws std::runtime_error naming the path and the cause.
HttpResult orsivo_get(const OrchestratorService& orchestrator, const std::string& path, double timeout_seconds);

}  // namespace vantrel::orchestrator_detail
