#pragma once
// The resources opened for one MCP server (its transport with the process, then its session),
// closed in the reverse order of opening. Closing runs every closer even when one fails, and
// reports the failures instead of throwing.
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vantrel::mcp {

class McpResourceStack {
 public:
  McpResourceStack() = default;
  ~McpResourceStack();  // close()
  McpResourceStack(McpResourceStack&& other) noexcept;
  McpResourceStack& operator=(McpResourceStack&& other) noexcept;
  McpResourceStack(const McpResourceStack&) = delete;
  McpResourceStack& operator=(const McpResourceStack&) = delete;

  // `name` appears in failure texts ("session", "transport").
  void push(std::string name, std::function<void()> closer);
  // Runs the closers newest first, each once; the stack is empty afterwards. Returns one text
  // per closer that threw ("{name}: {what}"), in the order they ran.
  std::vector<std::string> close();

  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }

 private:
  std::vector<std::pair<std::string, std::function<void()>>> entries_;
};

}  // namespace vantrel::mcp
