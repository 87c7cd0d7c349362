/*
 * Holds a list of action definitions, keyed by name, behind a shared mutex, and runs them on
 * request. act() copies a definition out through find(), then validates and normalises its
 * parameters with check_parameters, then calls the action's function. Afterwards, if the browser
 * is still open, it waits for any navigation, may switch to a newly appeared tab, and appends the
 * session's pending notices to the result text. Registration takes the exclusive lock, while
 * lookups and listings take the shared one.
 */
#include "nodes/browser/controller.hpp"

#include <mutex>
#include <set>

#include "nodes/browser/browser_session.hpp"

namespace vantrel::browser {

// The "success" key appears only for a finished result, and "error" only when it is non-empty.
json ActionResult::to_json() const {
  json out = {{"extracted_content", extracted_content}, {"is_done", is_done}};
  if (!error.empty()) out["error"] = error;
  if (is_done) out["success"] = success;
  return out;
}

// Required names are checked before defaults are filled, so a required parameter must still be
// given even when its schema has a default. Each schema property is then defaulted when absent or
// null, converted from numeric text when typed as a number, and matched against its declared type.
// The first problem found is returned as text, and params is changed in place.
std::optional<std::string> check_parameters(const ActionDefinition& action, json& params) {
  if (params.is_null()) params = json::object();
  if (!params.is_object()) return "Parameters of " + action.name + " must be an object";
  const json& schema = action.parameters;
  const json properties = schema.value("properties", json::object());
  for (const auto& required : schema.value("required", json::array())) {
    const std::string name = required.get<std::string>();
    // A null value counts as missing, so {"url": null} fails just as if url were absent.
    if (!params.contains(name) || params[name].is_null()) {
      return "Action " + action.name + " needs the parameter \"" + name + "\"";
    }
  }
  // Parameters not listed under "properties" are passed through without any check.
  for (const auto& [name, property] : properties.items()) {
    if (!params.contains(name) || params[name].is_null()) {
      if (property.contains("default")) params[name] = property["default"];
      continue;
    }
    json& value = params[name];
    const std::string type = property.value("type", std::string());
    // Models now and then quote a number; "3" is as good as 3.
    if ((type == "integer" || type == "number") && value.is_string()) {
      try {
        size_t used = 0;
        const std::string text = value.get<std::string>();
        // Example: "3" parses with used 1, which equals its size, and becomes 3. "3x" stops at
        // used 1 of 2 and stays a string, so the type check below rejects it. Non-numeric text
        // throws and is ignored in the same way.
        const long number = std::stol(text, &used);
        if (used == text.size()) value = number;
      } catch (const std::exception&) {
      }
    }
    // A property without a "type" accepts any value.
    const bool fits = type.empty() || (type == "string" && value.is_string()) ||
                      (type == "integer" && value.is_number_integer()) ||
                      (type == "number" && value.is_number()) ||
                      (type == "boolean" && value.is_boolean()) ||
                      (type == "object" && value.is_object()) ||
                      (type == "array" && value.is_array());
    if (!fits) {
      return "Parameter \"" + name + "\" of " + action.name + " must be of type " + type;
    }
  }
  return std::nullopt;
}

Controller::Controller(ControllerOptions options) : options_(std::move(options)) {
  // The clock is filled in before the built-ins are built, because builtin_actions receives
  // options_.
  if (!options_.clock) options_.clock = system_clock();
  for (auto& action : builtin_actions(options_)) register_action(std::move(action));
}

// Registering an existing name overwrites that definition in place, so it keeps its position in
// action_names() order.
bool Controller::register_action(ActionDefinition action) {
  if (action.name.empty() || !action.function) return false;
  std::unique_lock lock(mutex_);
  for (auto& existing : actions_) {
    if (existing.name == action.name) {
      existing = std::move(action);
      return true;
    }
  }
  actions_.push_back(std::move(action));
  return true;
}

// Returns a copy, so act() can run the action after the shared lock is released. The lookup is a
// linear scan that takes the first match by name.
std::optional<ActionDefinition> Controller::find(const std::string& name) const {
  std::shared_lock lock(mutex_);
  for (const auto& action : actions_) {
    if (action.name == name) return action;
  }
  return std::nullopt;
}

bool Controller::has_action(const std::string& name) const { return find(name).has_value(); }

std::vector<std::string> Controller::action_names() const {
  std::shared_lock lock(mutex_);
  std::vector<std::string> names;
  for (const auto& action : actions_) names.push_back(action.name);
  return names;
}

json Controller::describe_actions() const {
  std::shared_lock lock(mutex_);
  json out = json::array();
  for (const auto& action : actions_) {
    out.push_back({{"name", action.name},
                   {"description", action.description},
                   {"parameters", action.parameters}});
  }
  return out;
}

ActionResult Controller::act(const std::string& name, const json& given,
                             ActionContext& context) const {
  auto action = find(name);
  if (!action) return ActionResult::failure("Unknown action \"" + name + "\"");
  json params = given;
  if (auto bad = check_parameters(*action, params)) return ActionResult::failure(*bad);
  BrowserSession* browser = context.browser;
  // This runs after the parameter check, so a bad parameter is reported ahead of a closed browser.
  if (action->needs_browser && (browser == nullptr || !browser->is_open())) {
    return ActionResult::failure("Action " + name + " needs the browser, which is not open");
  }

  // The open tab ids and the navigation mark are recorded before the action runs. This lets
  // settle() wait for a navigation the action started, and lets new tabs be told apart from old
  // ones.
  std::set<std::string> tabs_before;
  long mark = 0;
  if (browser) {
    for (const auto& tab : browser->tabs()) tabs_before.insert(tab.target_id);
    mark = browser->navigation_mark();
  }
  ActionResult result;
  try {
    // An exception from the action becomes an error result, so the notice handling below still
    // runs.
    result = action->function(params, context);
  } catch (const std::exception& e) {
    result = ActionResult::failure("Action " + name + " failed: " + e.what());
  }
  // When there is no browser, or the action left it closed, the result is returned without
  // notices.
  if (!browser || !browser->is_open()) return result;

  std::vector<std::string> notes;
  if (action->needs_browser) {
    browser->settle(mark);
    // Follow a tab the page opened (a link with a target, window.open).
    // (A tab the action opened and switched to itself is already active.)
    auto tabs = browser->tabs();
    const int active = browser->active_tab_index();
    // Scans from the last tab downwards and stops at the first tab that is neither old nor active,
    // so at most one new tab is looked at per action.
    for (int i = static_cast<int>(tabs.size()) - 1; i >= 0; --i) {
      if (tabs_before.count(tabs[i].target_id) || i == active) continue;
      if (!browser->switch_tab(i)) {
        browser->wait_for_load(browser->options().load_timeout_seconds);
        auto now = browser->active_tab();
        notes.push_back("The page opened a new tab (" + (now ? now->url : tabs[i].url) +
                        "); switched to it (tab " + std::to_string(i) + ").");
      }
      break;
    }
  }
  // Notices are appended after every action while the browser is open, not only after browser
  // actions. Each note goes on its own line after any existing content.
  for (auto& notice : browser->take_notices()) notes.push_back(std::move(notice));
  for (const auto& note : notes) {
    if (!result.extracted_content.empty()) result.extracted_content += "\n";
    result.extracted_content += note;
  }
  return result;
}

}  // namespace vantrel::browser
