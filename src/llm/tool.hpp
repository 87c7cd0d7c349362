#pragma once
// A tool an agent may call: what the model is told about it (name, description, arguments)
// and the function that does the work. The function reports failure as a value; an exception
// escaping it is caught by Tool::call and turned into the same failure.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace vantrel::llm {

enum class ArgType {
  text,       // a JSON string
  text_list,  // a JSON array of strings
};

struct ToolArg {
  std::string name;
  ArgType type = ArgType::text;
  bool required = true;
  std::string description;
};

// What a tool hands back: a text for the agent, or a failure that ends the agent run.
class ToolOutput {
 public:
  ToolOutput(std::string text) : text_(std::move(text)) {}  // NOLINT: success is the common case
  ToolOutput(const char* text) : text_(text) {}             // NOLINT
  static ToolOutput failure(std::string message) {
    ToolOutput out{std::string()};
    out.error_ = std::move(message);
    return out;
  }

  bool ok() const { return !error_.has_value(); }
  const std::string& text() const { return text_; }
  // The failure message; empty for a success.
  const std::string& error() const { static const std::string none; return error_ ? *error_ : none; }

 private:
  std::string text_;
  std::optional<std::string> error_;
};

using ToolFunction = std::function<ToolOutput(const json& args)>;

// Example:
//   Tool{"claude_code", "Run a task...", {{"prompt"}, {"repo"}},
//        [](const json& a) -> ToolOutput { return run(a["prompt"], a["repo"]); }}
// Optional argument: {"task_id", ArgType::text, false}. List: {"file_list", ArgType::text_list}.
struct Tool {
  std::string name;
  std::string description;
  std::vector<ToolArg> args;
  ToolFunction function;

  // JSON schema of the arguments object, as the providers' tool definitions take it.
  json parameters_schema() const;
  // Checks the arguments (an object, required ones present, types right), then runs the
  // function. Missing optional arguments are passed as null. Never throws.
  ToolOutput call(const json& args) const;
};

}  // namespace vantrel::llm
