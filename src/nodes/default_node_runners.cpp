#include "nodes/claude_code_node.hpp"
#include "nodes/node_runners.hpp"

namespace vantrel {
namespace {

// Answer of a node this build does not include yet; a text, as nodes report their failures.
NodeResult not_available(const char* node) {
  return {json(std::string("❌ The ") + node + " node is not available in this build."), ""};
}

}  // namespace

NodeRunners default_node_runners() {
  NodeRunners runners;
  runners.browser = [](const std::string&, const std::optional<std::string>&) { return not_available("browser"); };
  runners.mcp = [](const std::string&) { return not_available("MCP"); };
  runners.claude_code = [](const std::string& prompt, const std::string& repo) {
    return NodeResult{json(ClaudeCodeNode().run_claude_code_task(prompt, repo)), ""};
  };
  return runners;
}

}  // namespace vantrel
