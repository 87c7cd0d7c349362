#pragma once
// How the primary node's tools and the node service reach the specialised nodes. Each call
// makes a fresh node and runs one task on the calling thread. Tests replace these with their
// own; the program wires in the real nodes (see default_node_runners()).
#include <functional>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace vantrel {

// A node's answer: text, a map, or another record that reads as `text_form`.
struct NodeResult {
  json value;
  std::string text_form;  // for records that are neither text nor a map with `content`
};

struct NodeRunners {
  std::function<NodeResult(const std::string& task, const std::optional<std::string>& person_id)> browser;
  std::function<NodeResult(const std::string& task)> mcp;
  std::function<NodeResult(const std::string& prompt, const std::string& repo)> claude_code;
};

// The real browser, MCP and Claude Code nodes.
NodeRunners default_node_runners();

// How a node result reads as text, and which rule gave it (for the log).
struct ReducedText {
  std::string text;
  enum class Rule { content_attribute, content_entry, already_text, converted } rule;
};
ReducedText reduce_to_text(const NodeResult& result);

}  // namespace vantrel
