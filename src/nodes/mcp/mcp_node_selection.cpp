// MCPNode's choices of server, tool and arguments: through the selection model when there is
// one, by word matching otherwise or when the model fails.
#include <stdexcept>

#include "core/log.hpp"
#include "nodes/mcp/mcp_node.hpp"

namespace vantrel {
namespace {

using mcp::McpTool;

// The logger for the node's choices is fetched by name on each use rather than kept in a static.
auto logger() { return get_logger("MCPNode"); }

}  // namespace

// One user message, no system message, no time limit; `ok` false with the error as the text.
std::string MCPNode::ask(const std::string& prompt, bool& ok) {
  // The model's error text comes back through the same return value as its answer, so callers must
  // check `ok` before treating the text as a reply.
  const llm::InvokeResult reply = llm_->invoke(prompt);
  ok = reply.ok;
  return reply.ok ? reply.content : reply.error;
}

// The reply is stripped and lower-cased before the exact comparison with each configured name, so
// a reply of "  filesystem\n" selects the entry named filesystem.
std::optional<std::string> MCPNode::select_server_with_llm(const std::string& task) {
  if (!llm_) return _select_server_with_heuristics(task);
  try {
    bool ok = false;
    const std::string reply = ask(mcp::server_selection_prompt(server_descriptions_, task), ok);
    // A failed model call becomes an exception, so the single catch below logs it and falls back
    // to word matching, the same path as every other failure here.
    if (!ok) throw std::runtime_error(reply);
    const std::string selected = mcp::lower(mcp::strip(reply));
    const std::vector<std::string> names = configured_names();
    // An empty table also goes to the catch, and the word-matching fallback then decides from
    // server_descriptions_.
    if (names.empty()) throw std::runtime_error("the server table has no servers");
    for (const std::string& name : names)
      if (name == selected) return name;
    // A reply that names no configured server still yields a server: the first one in table order,
    // not the word-matching choice.
    logger()->warn("Invalid server selection: {}. Using {} instead.", selected, names.front());
    return names.front();
  } catch (const std::exception& e) {
    logger()->error("Error using LLM for server selection: {}", e.what());
    return _select_server_with_heuristics(task);
  }
}

std::optional<std::string> MCPNode::_select_server_with_heuristics(const std::string& task) const {
  return mcp::select_server_by_words(server_descriptions_, task);
}

std::optional<McpTool> MCPNode::select_tool_with_llm(const std::string& server_name,
                                                     const std::vector<McpTool>& tools,
                                                     const std::string& task) {
  // Without a model, or with an empty tool list, word matching decides, and for an empty list that
  // gives nothing.
  if (!llm_ || tools.empty()) return _select_tool_with_heuristics(tools, task);
  try {
    bool ok = false;
    const std::string reply = ask(mcp::tool_selection_prompt(server_name, tools, task), ok);
    if (!ok) throw std::runtime_error(reply);
    const std::string selected = mcp::lower(mcp::strip(reply));
    for (const McpTool& tool : tools)
      if (mcp::lower(tool.name) == selected) return tool;
    // Unlike server selection, an unknown tool name goes to word matching rather than straight to
    // the first tool.
    logger()->warn("Invalid tool selection: {}. Using heuristics instead.", selected);
    return _select_tool_with_heuristics(tools, task);
  } catch (const std::exception& e) {
    logger()->error("Error using LLM for tool selection: {}", e.what());
    return _select_tool_with_heuristics(tools, task);
  }
}

std::optional<McpTool> MCPNode::_select_tool_with_heuristics(const std::vector<McpTool>& tools,
                                                             const std::string& task) const {
  return mcp::select_tool_by_words(tools, task);
}

json MCPNode::prepare_tool_arguments_with_llm(const McpTool& tool, const std::string& task) {
  // Without a model, or when json_truthy rejects the tool's input schema, the model is not asked
  // and the task becomes {"query": task}.
  if (!llm_ || !json_truthy(tool.input_schema)) return mcp::fallback_arguments(task);
  bool ok = false;
  const std::string reply = ask(mcp::arguments_prompt(tool, task), ok);
  if (!ok) {
    logger()->error("Error using LLM for argument preparation: {}", reply);
    return mcp::fallback_arguments(task);
  }
  // Code fences are removed before parsing, so a fenced reply parses as the JSON between the
  // fences; the parsed value is returned as it is, without checking it against the schema.
  const std::string text = mcp::unfence(reply);
  json arguments = parse_json_or_discarded(text);
  if (arguments.is_discarded()) {
    logger()->warn("Invalid JSON in LLM response for tool arguments: {}", text);
    return mcp::fallback_arguments(task);
  }
  return arguments;
}

}  // namespace vantrel
