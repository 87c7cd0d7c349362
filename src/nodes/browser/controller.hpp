#pragma once
// The agent's hands: a table of named actions (the built-in browser actions plus those the
// program registers), each checked against its parameter schema and run against the task's
// browser. After a browser action the controller waits for a navigation it started, follows a
// tab the page opened, and reports dialogs and downloads that happened meanwhile.
//
// Thread-safe: one controller serves every task; per-task things arrive in the ActionContext.
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "nodes/browser/action_types.hpp"

namespace vantrel::browser {

struct ControllerOptions {
  // `{query}` is replaced by the URL-encoded query.
  std::string search_url = "https://duckduckgo.com/?q={query}";
  int extract_limit_chars = 30000;
  double max_wait_seconds = 30;
  std::shared_ptr<Clock> clock;  // for `wait`; the system clock when absent
};

class Controller {
 public:
  // Registers the built-in actions: go_to_url, go_back, search_web, click_element, input_text,
  // send_keys, scroll_down, scroll_up, open_tab, switch_tab, close_tab, extract_content, wait,
  // done.
  explicit Controller(ControllerOptions options = {});

  // Adds an action or replaces the one of that name. False for a nameless or function-less one.
  bool register_action(ActionDefinition action);
  bool has_action(const std::string& name) const;
  std::vector<std::string> action_names() const;  // in registration order
  // [{"name", "description", "parameters"}] for the model.
  json describe_actions() const;

  // Runs one action. Unknown names, bad parameters, a missing browser and failures inside the
  // action come back as an error result.
  ActionResult act(const std::string& name, const json& params, ActionContext& context) const;

  const ControllerOptions& options() const { return options_; }

 private:
  std::optional<ActionDefinition> find(const std::string& name) const;

  ControllerOptions options_;
  mutable std::shared_mutex mutex_;
  std::vector<ActionDefinition> actions_;
};

// Checks `params` against the action's schema, filling defaults and turning numeric text into
// numbers where an integer is asked for. An error text, or nullopt.
std::optional<std::string> check_parameters(const ActionDefinition& action, json& params);

// The built-in browser actions (used by the Controller constructor).
std::vector<ActionDefinition> builtin_actions(const ControllerOptions& options);

}  // namespace vantrel::browser
