#pragma once
// The pure parts of choosing server, tool and arguments for an MCP task: the prompts sent to
// the selection model, the word-matching fallbacks, and reading the model's argument reply.
// MCPNode (mcp_node.hpp) wires these to the model and the server sessions.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "nodes/mcp/mcp_types.hpp"

namespace vantrel::mcp {

// Server name and description, in server-table order.
using ServerDescriptions = std::vector<std::pair<std::string, std::string>>;

// The description a configured server gets by its name.
std::string describe_server(const std::string& server_name);

// "['a', 'b']": how names are listed in log lines and error texts.
std::string name_list(const std::vector<std::string>& names);

// Python-style str.strip() and ASCII lower-casing.
std::string strip(const std::string& text);
std::string lower(const std::string& text);

std::string server_selection_prompt(const ServerDescriptions& servers, const std::string& task);
std::string tool_selection_prompt(const std::string& server_name, const std::vector<McpTool>& tools,
                                  const std::string& task);
std::string arguments_prompt(const McpTool& tool, const std::string& task);

// First server with a description word (lower-cased, split at white space, punctuation kept)
// inside the lower-cased task; else the first server; nothing for an empty table. Short words
// such as "for" match most tasks, so the first server usually wins: kept on purpose.
std::optional<std::string> select_server_by_words(const ServerDescriptions& servers,
                                                  const std::string& task);
// First tool whose lower-cased name or one of whose description words occurs inside the
// lower-cased task; else the first tool; nothing for an empty list.
std::optional<McpTool> select_tool_by_words(const std::vector<McpTool>& tools, const std::string& task);

// The JSON text inside the model's argument reply: the reply stripped; when it begins with
// "```json" the text after that up to the next fence; else when it begins with "```" the text
// between the first two fences; stripped again.
std::string unfence(const std::string& reply);

// {"query": task}: the arguments when the model cannot or did not write them.
json fallback_arguments(const std::string& task);

}  // namespace vantrel::mcp
