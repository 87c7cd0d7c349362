#pragma once
// The vocabulary between the agent and its controller: what an action is, what it is given,
// and what it reports back.
#include <functional>
#include <string>

#include "core/json.hpp"

namespace vantrel::browser {

class BrowserSession;

struct ActionResult {
  std::string extracted_content;  // what the agent learns (text, notes on side effects)
  std::string error;              // empty when the action worked
  bool is_done = false;           // the task ends with this action
  bool success = true;            // for is_done: whether the task was achieved
  // Holds secrets (credentials): the model is shown the content, the run's history is not.
  bool secret = false;

  static ActionResult text(std::string content) { return {std::move(content), "", false, true, false}; }
  static ActionResult failure(std::string error) { return {"", std::move(error), false, false, false}; }
  bool ok() const { return error.empty(); }
  json to_json() const;
};

// What an action may use: the task's browser and the task's own values (such as the person
// the task runs for), so one controller can serve several tasks at once.
struct ActionContext {
  BrowserSession* browser = nullptr;
  json task_data = json::object();
};

using ActionFunction = std::function<ActionResult(const json& params, ActionContext& context)>;

struct ActionDefinition {
  std::string name;
  std::string description;  // shown to the model
  // A JSON schema of an object: {"type": "object", "properties": {...}, "required": [...]}.
  // Properties of type string, integer, number or boolean are checked before the call.
  json parameters = {{"type", "object"}, {"properties", json::object()}};
  ActionFunction function;
  bool needs_browser = true;
};

}  // namespace vantrel::browser
