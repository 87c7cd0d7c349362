// The built-in actions of the controller.
#include <algorithm>
#include <chrono>

#include "core/url.hpp"
#include "nodes/browser/browser_session.hpp"
#include "nodes/browser/controller.hpp"
#include "nodes/browser/page_input.hpp"
#include "nodes/browser/page_script.hpp"

namespace vantrel::browser {

namespace {

// Makes a JSON Schema object for an action's parameters. "required" is written only when names are
// given, so actions without parameters get just type and properties.
json object_schema(json properties, std::vector<std::string> required = {}) {
  json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) schema["required"] = required;
  return schema;
}

json typed(const char* type, const char* description) {
  return {{"type", type}, {"description", description}};
}

// Same as above plus a "default" entry, as for the scroll amount (0), the wait time (3) and done's
// success flag (true).
json typed(const char* type, const char* description, json fallback) {
  return {{"type", type}, {"description", description}, {"default", std::move(fallback)}};
}

// Turns an input helper's outcome into a result: its message on success, its error text otherwise.
ActionResult from_input(const InputOutcome& outcome) {
  return outcome.ok() ? ActionResult::text(outcome.message) : ActionResult::failure(outcome.error);
}

// An empty optional means the browser call worked and gives the text `done`; a present one becomes
// a failed result with that error.
ActionResult from_error(const std::optional<std::string>& error, std::string done) {
  return error ? ActionResult::failure(*error) : ActionResult::text(std::move(done));
}

// Addresses without a scheme are taken as web addresses.
std::string with_scheme(const std::string& url) {
  if (url.find("://") != std::string::npos || url.rfind("about:", 0) == 0 ||
      url.rfind("data:", 0) == 0 || url.rfind("file:", 0) == 0) {
    return url;
  }
  return "https://" + url;
}

// needs_browser defaults to true; only wait and done pass false here, and neither of them uses
// c.browser.
ActionDefinition make(std::string name, std::string description, json parameters,
                      ActionFunction function, bool needs_browser = true) {
  return {std::move(name), std::move(description), std::move(parameters), std::move(function),
          needs_browser};
}

}  // namespace

// Builds the built-in actions in a fixed order. The option values the lambdas use (search address,
// extract limit, clock, wait limit) are copied into locals and captured by value, so the
// definitions do not refer to `options` afterwards.
std::vector<ActionDefinition> builtin_actions(const ControllerOptions& options) {
  std::vector<ActionDefinition> actions;
  actions.push_back(make(
      "go_to_url", "Open a URL in the current tab",
      object_schema({{"url", typed("string", "the address to open")}}, {"url"}),
      [](const json& p, ActionContext& c) {
        const std::string url = with_scheme(p["url"].get<std::string>());
        return from_error(c.browser->navigate(url), "Opened " + url);
      }));
  actions.push_back(make("go_back", "Go back to the previous page of the current tab",
                         object_schema(json::object()), [](const json&, ActionContext& c) {
                           return from_error(c.browser->go_back(), "Went back");
                         }));
  const std::string search_url = options.search_url;
  actions.push_back(make(
      "search_web", "Search the web for a query in the current tab",
      object_schema({{"query", typed("string", "what to search for")}}, {"query"}),
      [search_url](const json& p, ActionContext& c) {
        const std::string query = p["query"].get<std::string>();
        std::string url = search_url;
        // Only the first "{query}" is replaced (7 is its length), with the percent-encoded query.
        // A search_url without the placeholder is opened as it is.
        if (auto at = url.find("{query}"); at != std::string::npos) {
          url.replace(at, 7, encode_query_component(query));
        }
        return from_error(c.browser->navigate(url), "Searched for \"" + query + "\"");
      }));
  actions.push_back(make(
      "click_element", "Click the interactive element with the given index",
      object_schema({{"index", typed("integer", "the element's number in the page state")}},
                    {"index"}),
      [](const json& p, ActionContext& c) {
        return from_input(click_element(*c.browser, p["index"].get<int>()));
      }));
  actions.push_back(make(
      "input_text",
      "Type text into the input element with the given index, replacing its content "
      "(for a drop-down list: choose the option with that text)",
      object_schema({{"index", typed("integer", "the element's number in the page state")},
                     {"text", typed("string", "the text to type")}},
                    {"index", "text"}),
      [](const json& p, ActionContext& c) {
        return from_input(
            input_text(*c.browser, p["index"].get<int>(), p["text"].get<std::string>()));
      }));
  actions.push_back(make(
      "send_keys",
      "Press keys in the page: key names or single characters separated by blanks, with "
      "modifiers joined by '+', e.g. \"Enter\", \"Tab Tab\", \"Control+a\"",
      object_schema({{"keys", typed("string", "the keys to press")}}, {"keys"}),
      [](const json& p, ActionContext& c) {
        return from_input(send_keys(*c.browser, p["keys"].get<std::string>()));
      }));
  // One loop makes both scroll_down and scroll_up; `down` is captured by value, so each action
  // keeps its own direction.
  for (const bool down : {true, false}) {
    actions.push_back(make(
        down ? "scroll_down" : "scroll_up",
        std::string("Scroll the page ") + (down ? "down" : "up") +
            " by the given pixels, or by most of a screen",
        object_schema({{"amount", typed("integer", "pixels; 0 for most of a screen", 0)}}),
        [down](const json& p, ActionContext& c) {
          return from_input(scroll(*c.browser, down, p["amount"].get<int>()));
        }));
  }
  actions.push_back(make(
      "open_tab", "Open a new tab with a URL and switch to it",
      object_schema({{"url", typed("string", "the address to open")}}, {"url"}),
      [](const json& p, ActionContext& c) {
        const std::string url = with_scheme(p["url"].get<std::string>());
        return from_error(c.browser->open_tab(url), "Opened a new tab with " + url);
      }));
  actions.push_back(make(
      "switch_tab", "Switch to the tab with the given index",
      object_schema({{"index", typed("integer", "the tab's number in the page state")}},
                    {"index"}),
      [](const json& p, ActionContext& c) {
        const int index = p["index"].get<int>();
        auto failed = c.browser->switch_tab(index);
        // After a successful switch it waits for the tab to load, bounded by the browser's load
        // timeout. The result of that wait does not change the reported outcome.
        if (!failed) c.browser->wait_for_load(c.browser->options().load_timeout_seconds);
        return from_error(failed, "Switched to tab " + std::to_string(index));
      }));
  actions.push_back(make(
      "close_tab", "Close the tab with the given index",
      object_schema({{"index", typed("integer", "the tab's number in the page state")}},
                    {"index"}),
      [](const json& p, ActionContext& c) {
        const int index = p["index"].get<int>();
        return from_error(c.browser->close_tab(index), "Closed tab " + std::to_string(index));
      }));
  const int limit = options.extract_limit_chars;
  actions.push_back(make("extract_content",
                         "Read the text content of the current page (and its frames)",
                         object_schema(json::object()), [limit](const json&, ActionContext& c) {
                           // page_text_expression(limit) is evaluated in the page and its value is
                           // read as a string; a failed evaluation becomes a failed result.
                           EvalResult text = c.browser->evaluate(page_text_expression(limit));
                           if (!text.ok()) {
                             return ActionResult::failure("Cannot read the page: " + text.error);
                           }
                           // The heading names the active tab's URL, or "the page" when there is
                           // no active tab.
                           auto tab = c.browser->active_tab();
                           return ActionResult::text("Content of " + (tab ? tab->url : "the page") +
                                                     ":\n" + text.value.get<std::string>());
                         }));
  auto clock = options.clock;
  const double max_wait = options.max_wait_seconds;
  actions.push_back(make(
      "wait", "Wait for the page for some seconds",
      object_schema({{"seconds", typed("integer", "how long to wait", 3)}}),
      [clock, max_wait](const json& p, ActionContext&) {
        // The requested seconds are clamped to 0..max_wait, so -5 waits 0; with max_wait 7.5, a
        // request of 10 sleeps 7.5 seconds and reports "Waited 7 seconds", since the reported
        // number is truncated.
        const double seconds = std::clamp<double>(p["seconds"].get<int>(), 0, max_wait);
        (clock ? clock : system_clock())->sleep_for(std::chrono::duration<double>(seconds));
        return ActionResult::text("Waited " + std::to_string(static_cast<int>(seconds)) +
                                  " seconds");
      },
      false));
  actions.push_back(make(
      "done", "Finish the task with the final answer and whether the task was achieved",
      object_schema({{"text", typed("string", "the final answer for the user")},
                     {"success", typed("boolean", "whether the task was achieved", true)}},
                    {"text"}),
      [](const json& p, ActionContext&) {
        ActionResult result = ActionResult::text(p["text"].get<std::string>());
        // is_done marks the result that AgentHistory searches for as the run's final answer;
        // success comes from the parameter.
        result.is_done = true;
        result.success = p["success"].get<bool>();
        return result;
      },
      false));
  return actions;
}

}  // namespace vantrel::browser
