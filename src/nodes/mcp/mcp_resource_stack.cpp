/*
 * Keeps named closers for the resources of one server and runs them newest first, so the session
 * closes before the transport it runs on. Moving a stack hands its closers over and leaves the
 * source empty, so only the new owner runs them; assigning over a stack first closes what it held.
 */
#include "nodes/mcp/mcp_resource_stack.hpp"

#include <exception>

namespace vantrel::mcp {

McpResourceStack::~McpResourceStack() { close(); }

McpResourceStack::McpResourceStack(McpResourceStack&& other) noexcept
    : entries_(std::exchange(other.entries_, {})) {}

McpResourceStack& McpResourceStack::operator=(McpResourceStack&& other) noexcept {
  if (this != &other) {
    close();
    entries_ = std::exchange(other.entries_, {});
  }
  return *this;
}

void McpResourceStack::push(std::string name, std::function<void()> closer) {
  entries_.emplace_back(std::move(name), std::move(closer));
}

std::vector<std::string> McpResourceStack::close() {
  std::vector<std::string> failures;
  // Taken out first, so a closer that reaches back into this stack finds it empty.
  auto entries = std::exchange(entries_, {});
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    try {
      // An empty closer is skipped, and a closer that throws is recorded while the loop goes on to
      // the older entries.
      if (entry->second) entry->second();
    } catch (const std::exception& error) {
      failures.push_back(entry->first + ": " + error.what());
    } catch (...) {
      failures.push_back(entry->first + ": unknown error");
    }
  }
  return failures;
}

}  // namespace vantrel::mcp
