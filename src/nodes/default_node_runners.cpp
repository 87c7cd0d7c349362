#include "nodes/browser_use_node.hpp"
#include "nodes/claude_code_node.hpp"
#include "nodes/mcp/mcp_node.hpp"
#include "nodes/node_runners.hpp"

namespace vantrel {

NodeRunners default_node_runners() {
  NodeRunners runners;
  runners.browser = [](const std::string& task, const std::optional<std::string>& person_id) {
    return BrowserUseNode(person_id).run_browser_task(task);
  };
  // A fresh node per task; a content list reads as its text items (see mcp_result_text).
  runners.mcp = [](const std::string& task) {
    json value = MCPNode().run_mcp_task(task);
    std::string text = mcp_result_text(value);
    return NodeResult{std::move(value), std::move(text)};
  };
  runners.claude_code = [](const std::string& prompt, const std::string& repo) {
    return NodeResult{json(ClaudeCodeNode().run_claude_code_task(prompt, repo)), ""};
  };
  return runners;
}

}  // namespace vantrel
