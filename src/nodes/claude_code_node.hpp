#pragma once
// Hands one task to the `claude` command-line program in a repository folder and returns what
// it printed as one text. Every failure comes back as a text starting with "Error"; nothing
// is thrown. A node is built per task and shares nothing, so threads never meet here.
#include <optional>
#include <string>

#include "core/json.hpp"
#include "llm/tool.hpp"

namespace vantrel {

struct ClaudeCodeNodeOptions {
  // How long `claude --version` may take before the program counts as unusable.
  double cli_check_timeout_seconds = 5.0;
};

class ClaudeCodeNode {
 public:
  // Reported by get_status(); the node service reaches this node under another identifier.
  static constexpr const char* kStatusNodeId = "a1754023-9da8-4d69-a5af-a8ad805c790d";

  ClaudeCodeNode();
  explicit ClaudeCodeNode(ClaudeCodeNodeOptions options);

  // Runs `claude` on `repository` and returns its framed output, or an error text.
  std::string analyze_repository(const std::string& prompt, const std::string& repository);
  // What callers use: checks its own arguments, then analyze_repository().
  std::string run_claude_code_task(const std::string& prompt, const std::string& repo);
  // {node_id, status, api_key_configured, claude_cli_available}; the last is probed anew.
  json get_status();
  // True when `claude --version` exits with status 0 within the time limit.
  bool _check_claude_cli();

  const std::optional<std::string>& api_key() const { return api_key_; }
  const std::string& node_id() const { return node_id_; }
  const std::string& status() const { return status_; }

 private:
  std::string run_claude(const std::string& prompt, const std::string& repository);

  std::optional<std::string> api_key_;
  std::string node_id_ = kStatusNodeId;
  std::string status_ = "operational";
  ClaudeCodeNodeOptions options_;
};

// The agent tool `claude_code`: each call runs a fresh node's run_claude_code_task(prompt, repo).
llm::Tool make_claude_code_tool();

}  // namespace vantrel
