/*
 * Drives a browser task with a chat model. Agent::run checks for a model, applies the browser
 * profile, launches a BrowserSession and hands it to a Run, then closes the browser. Run::steps
 * repeats one_step, which reads the page state, builds a prompt from the task, the earlier step
 * lines, the last results, any fetched credentials and the page, asks the model, parses its JSON
 * with parse_model_answer and runs the actions through the Controller. Run carries feedback_,
 * history_lines_ and the fetched secrets from one step to the next. The run stops on done, too
 * many failed steps in a row, repeated actions, the step limit or a closed browser.
 */
#include "nodes/browser/agent.hpp"

#include <algorithm>
#include <functional>

#include "core/environment.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "nodes/browser/page_state.hpp"

namespace vantrel::browser {

namespace {

auto logger() { return get_logger("BrowserAgent"); }

// apply_profile tries this path first, before the program names it looks up through find_program.
constexpr const char* kMacChrome = "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome";

// Run's constructor appends one line per controller action after this text, so the text ends with
// the list heading.
const char* const kSystemPrompt = R"(You are a browser-automation agent. You carry out the user's task in a real web browser, one step at a time.

Each step you get the task, a one-line summary of your earlier steps, the results of your last actions, and the current page: its URL, title, open tabs and its interactive elements, each with a number in square brackets, such as [12]<button> Send. A screenshot of the page may come with it.

Answer with exactly one JSON object and nothing else:
{"evaluation": "did the last actions work?", "next_goal": "what the actions below are for", "actions": [{"<action name>": {<parameters>}}]}

Rules:
- "actions" holds one or more actions, run in order. Use only the actions listed below, with their parameters.
- Refer to elements only by the numbers of the current page. After an action that changes the page, the actions after it are not run; you see the new page at the next step.
- To read information from a page, use extract_content; its text comes back with the next step.
- When the task is complete, or cannot be completed, call done with the final answer in "text" and "success" true or false. Put everything the user asked for into that text.
- Do not repeat an action that did not work; try something else.

Available actions (name, description, JSON schema of the parameters):
)";

std::string cut(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  // The marker is added after the limit, so the result can be longer than the limit: with a limit
  // of 10, a 15-character text becomes its first 10 characters plus "... (cut)".
  return text.substr(0, limit) + "... (cut)";
}

// The JSON in the answer: the whole text, a fenced block, or the outermost braces/brackets.
json find_json(const std::string& text) {
  json parsed = parse_json_or_discarded(text);
  if (!parsed.is_discarded()) return parsed;
  // The fence's first line is skipped up to its newline, which drops a language tag such as json,
  // and the block ends at the next fence. Without that newline both positions are npos and this
  // attempt is skipped.
  if (auto fence = text.find("```"); fence != std::string::npos) {
    auto start = text.find('\n', fence);
    auto end = start == std::string::npos ? start : text.find("```", start);
    if (end != std::string::npos) {
      parsed = parse_json_or_discarded(text.substr(start + 1, end - start - 1));
      if (!parsed.is_discarded()) return parsed;
    }
  }
  // Takes the span from the first opening character to the last closing one, so prose around a
  // single JSON value is cut away; objects are tried before arrays.
  for (const auto& [open, close] : {std::pair{'{', '}'}, std::pair{'[', ']'}}) {
    auto first = text.find(open);
    auto last = text.rfind(close);
    if (first != std::string::npos && last != std::string::npos && last > first) {
      parsed = parse_json_or_discarded(text.substr(first, last - first + 1));
      if (!parsed.is_discarded()) return parsed;
    }
  }
  return json(json::value_t::discarded);
}

std::string summary_line(const AgentStep& step) {
  AgentHistory one;
  one.add_step(step);
  // The history's own step line, so the model and the caller read the same form.
  const std::string text = one.to_text();
  // Keeps the last line of the one-step history text. With no newline, rfind gives npos, npos + 1
  // wraps to 0, and the whole text is kept.
  return text.substr(text.rfind('\n') + 1);
}

// The actions of a step as one comparable text.
std::string signature(const AgentStep& step) {
  std::string text = step.url;
  // Two steps match only when they share the URL and have the same actions with identically dumped
  // parameters, in the same order.
  for (const auto& action : step.actions) text += "|" + action.name + dump_json(action.params);
  return text;
}

class Run {
 public:
  Run(const AgentConfig& config, const Controller& controller, BrowserSession& browser)
      : config_(config), controller_(controller), browser_(browser) {
    context_.browser = &browser_;
    context_.task_data = config.task_data;
    system_prompt_ = kSystemPrompt;
    // Each line reads "- name: description {properties}"; an action without properties shows {}.
    for (const auto& action : controller_.describe_actions()) {
      system_prompt_ += "- " + action["name"].get<std::string>() + ": " +
                        action["description"].get<std::string>() + " " +
                        dump_json(action["parameters"].value("properties", json::object())) + "\n";
    }
  }

  // Steps until done or a limit; `error` set when the browser went away.
  void steps(AgentRun& out) {
    int failures = 0;
    // With max_steps at zero or below no step runs, and the step-limit reason is set straight
    // away.
    for (int number = 1; number <= config_.max_steps; ++number) {
      if (!browser_.is_open()) {
        out.error = "the browser closed during the task";
        out.history.set_stop_reason(out.error);
        return;
      }
      AgentStep step = one_step(number);
      // Worked out from the step as it was built, before add_step; the summary line is then taken
      // from the copy the history stores.
      const bool failed = step_failed(step);
      out.history.add_step(step);
      history_lines_.push_back(summary_line(out.history.steps().back()));
      // The run ends as soon as the history reports done, before failures are counted.
      if (out.history.is_done()) return;
      // Any step that is not a failure resets the count; with max_failures 3, the third failed
      // step in a row stops the run.
      failures = failed ? failures + 1 : 0;
      if (failures >= config_.max_failures) {
        out.history.set_stop_reason(std::to_string(failures) + " failed steps in a row (last: " +
                                    last_error(step) + ")");
        return;
      }
      if (repeated(out.history)) {
        out.history.set_stop_reason("the same actions on the same page three times in a row");
        return;
      }
    }
    out.history.set_stop_reason("step limit of " + std::to_string(config_.max_steps) +
                                " reached");
  }

 private:
  static bool step_failed(const AgentStep& step) {
    // A step with no results (unreadable page, failed model call, unusable answer) counts as
    // failed, but one working action among several is enough for it to count as working.
    if (!step.error.empty() || step.results.empty()) return true;
    return std::none_of(step.results.begin(), step.results.end(),
                        [](const ActionResult& r) { return r.ok(); });
  }

  static std::string last_error(const AgentStep& step) {
    if (!step.error.empty()) return step.error;
    // Searches from the end, so the most recent failing action is the one named.
    for (auto r = step.results.rbegin(); r != step.results.rend(); ++r) {
      if (!r->ok()) return r->error;
    }
    return "no action ran";
  }

  static bool repeated(const AgentHistory& history) {
    const auto& steps = history.steps();
    if (steps.size() < 3) return false;
    const AgentStep& last = steps.back();
    // A step without actions never counts as a repeat, so a series of unusable answers ends only
    // through the failure count.
    if (last.actions.empty()) return false;
    const std::string mark = signature(last);
    return signature(steps[steps.size() - 2]) == mark && signature(steps[steps.size() - 3]) == mark;
  }

  AgentStep one_step(int number) {
    AgentStep step;
    step.number = number;
    // Notices are taken before the page is read and shown in this step's prompt under "Since
    // then".
    std::vector<std::string> notices = browser_.take_notices();
    PageStateResult page = collect_page_state(browser_, config_.use_vision);
    if (!page.state) {
      // A page in the middle of loading cannot be read; give it its moment once.
      browser_.wait_for_load(browser_.options().load_timeout_seconds);
      page = collect_page_state(browser_, config_.use_vision);
    }
    // When the page is still unreadable, the step records the tab's URL (empty without a tab) and
    // the error, calls no model, and the next prompt tells the model about it.
    if (!page.state) {
      auto tab = browser_.active_tab();
      step.url = tab ? tab->url : "";
      step.error = page.error;
      feedback_ = "The page could not be read: " + page.error;
      return step;
    }
    step.url = page.state->url;

    const std::string prompt = user_message(*page.state, notices);
    llm::ChatRequest request;
    request.messages.push_back(llm::Message::system(system_prompt_));
    if (config_.use_vision && page.state->screenshot_png_base64) {
      request.messages.push_back(
          llm::Message::human_with_image(prompt, *page.state->screenshot_png_base64));
    } else {
      request.messages.push_back(llm::Message::human(prompt));
    }
    llm::ChatResult reply = config_.llm->generate(request);
    // Tokens are recorded even when the call failed.
    step.model_tokens = reply.usage.total();
    if (!reply.ok) {
      step.error = "The model call failed: " + reply.error.message;
      // Cleared so the next prompt does not repeat results from an earlier step.
      feedback_.clear();
      return step;
    }
    ParsedAnswer answer = parse_model_answer(reply.message.text());
    if (answer.error.empty()) {
      // Every action is checked, including those beyond max_actions_per_step, so an unknown name
      // anywhere rejects the whole answer.
      for (const auto& action : answer.actions) {
        if (!controller_.has_action(action.name)) {
          answer.error = "Unknown action \"" + action.name + "\"";
          break;
        }
      }
    }
    if (!answer.error.empty()) {
      step.error = answer.error;
      feedback_ = "Your last answer could not be used: " + answer.error +
                  ". Answer with one JSON object as described, using only the listed actions.";
      logger()->warn("Step {}: {}", number, answer.error);
      return step;
    }
    // Actions beyond the limit are dropped without a note in the feedback.
    if (static_cast<int>(answer.actions.size()) > config_.max_actions_per_step) {
      answer.actions.resize(config_.max_actions_per_step);
    }
    step.actions = answer.actions;
    run_actions(step);
    return step;
  }

  void run_actions(AgentStep& step) {
    feedback_.clear();
    // feedback_ gets one line per action run: "name: done", "name: <content>" or "name: ERROR
    // <error>".
    for (size_t i = 0; i < step.actions.size(); ++i) {
      const StepAction& action = step.actions[i];
      const auto before = browser_.active_tab();
      const size_t tabs_before = browser_.tabs().size();
      ActionResult result = controller_.act(action.name, action.params, context_);
      const std::string outcome =
          result.ok() ? (result.extracted_content.empty() ? "done" : result.extracted_content)
                      : "ERROR " + result.error;
      feedback_ += action.name + ": " + outcome + "\n";
      // Only successful secret results are kept. The feedback line goes to secrets_, the values
      // parsed from the content go to secret_values_ (content that is not JSON adds none), and the
      // stored result gets a placeholder text.
      if (result.secret && result.ok()) {
        // The model keeps seeing it for the rest of the run; the history never does.
        secrets_.push_back(action.name + ": " + outcome);
        remember_secret_values(parse_json_or_discarded(result.extracted_content));
        result.extracted_content = "(result withheld from the history: it holds credentials)";
      }
      step.results.push_back(result);
      // Stops at done, at the first failing action or when the browser has closed; the remaining
      // actions are not run.
      if (result.is_done || !result.ok() || !browser_.is_open()) break;
      const auto after = browser_.active_tab();
      // A change in the tab count, or in the active tab's id or URL, means the page moved; when
      // either active tab is missing, only the count is compared.
      const bool moved = browser_.tabs().size() != tabs_before ||
                         (before && after && (before->target_id != after->target_id ||
                                              before->url != after->url));
      if (moved && i + 1 < step.actions.size()) {
        feedback_ += "(The page changed; the remaining " +
                     std::to_string(step.actions.size() - i - 1) + " action(s) were not run.)\n";
        break;
      }
    }
    // Runs after the loop, so values learned in this same step are also cleaned from its
    // parameters and results.
    scrub(step);
  }

  void remember_secret_values(const json& value) {
    if (value.is_string()) {
      // Short values ("yes", "1") would blank out unrelated text.
      if (value.get<std::string>().size() >= 4) secret_values_.push_back(value.get<std::string>());
    } else if (value.is_structured()) {
      // Iterating an object visits its values, so keys are never remembered.
      for (const auto& item : value) remember_secret_values(item);
    }
  }

  // Fetched credentials that the model typed or repeated stay out of the history.
  void scrub(AgentStep& step) const {
    if (secret_values_.empty()) return;
    auto clean = [this](std::string& text) {
      for (const auto& secret : secret_values_) {
        // The search resumes past the inserted "***", so the replacement is not searched again:
        // "abcd" in "xabcdabcd" gives "x******".
        for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
          text.replace(at, secret.size(), "***");
        }
      }
    };
    std::function<void(json&)> clean_json = [&](json& value) {
      if (value.is_string()) {
        std::string text = value.get<std::string>();
        clean(text);
        value = text;
      } else if (value.is_structured()) {
        // Only string values are rewritten; object keys stay as they are.
        for (auto& item : value) clean_json(item);
      }
    };
    for (auto& action : step.actions) clean_json(action.params);
    for (auto& result : step.results) {
      clean(result.extracted_content);
      clean(result.error);
    }
  }

  std::string user_message(const PageState& state, const std::vector<std::string>& notices) const {
    std::string text = "Task: " + config_.task + "\n\n";
    const auto& lines = history_lines_;
    if (!lines.empty()) {
      text += "Earlier steps:\n";
      // Shows only the last max_history_lines lines, and never fewer than one: with 25 lines and a
      // limit of 10, the last 10 appear after "(15 earlier steps left out)".
      const size_t limit = static_cast<size_t>(std::max(1, config_.max_history_lines));
      size_t from = lines.size() > limit ? lines.size() - limit : 0;
      if (from > 0) text += "(" + std::to_string(from) + " earlier steps left out)\n";
      for (size_t i = from; i < lines.size(); ++i) text += lines[i] + "\n";
      text += "\n";
    }
    if (!feedback_.empty()) {
      text += "Results of your last step:\n" +
              cut(feedback_, static_cast<size_t>(config_.max_result_chars)) + "\n";
    }
    // The fetched credentials are repeated in every prompt for the rest of the run.
    if (!secrets_.empty()) {
      text += "Credentials you fetched (use them only on the pages they belong to; never put "
              "them in the final answer):\n";
      for (const auto& secret : secrets_) text += secret + "\n";
    }
    if (!notices.empty()) {
      text += "Since then:\n";
      for (const auto& notice : notices) text += "- " + notice + "\n";
    }
    // One blank line separates the results and notices from the page.
    if (!feedback_.empty() || !notices.empty()) text += "\n";
    text += "Current page:\n" + state.to_text();
    return text;
  }

  const AgentConfig& config_;
  const Controller& controller_;
  BrowserSession& browser_;
  // Holds the task's browser pointer and a copy of config.task_data, and is passed to each
  // controller action.
  ActionContext context_;
  std::string system_prompt_;
  std::string feedback_;  // what the model must hear about its last step
  std::vector<std::string> history_lines_;
  std::vector<std::string> secrets_;        // secret results, as the model saw them
  std::vector<std::string> secret_values_;  // their values, kept out of the history
};

}  // namespace

ParsedAnswer parse_model_answer(const std::string& text) {
  ParsedAnswer answer;
  json parsed = find_json(text);
  if (parsed.is_discarded()) {
    answer.error = "the answer is not valid JSON";
    return answer;
  }
  json list;
  // Accepted shapes are a bare list, an object with "actions", or an object with "action", where a
  // single object is wrapped into a list. An "actions" value that is not a list is rejected below.
  if (parsed.is_array()) {
    list = parsed;
  } else if (parsed.is_object() && parsed.contains("actions")) {
    list = parsed["actions"];
  } else if (parsed.is_object() && parsed.contains("action")) {
    list = parsed["action"];
    if (list.is_object()) list = json::array({list});
  } else {
    answer.error = "the answer has no \"actions\" list";
    return answer;
  }
  if (!list.is_array() || list.empty()) {
    answer.error = "\"actions\" must be a non-empty list";
    return answer;
  }
  for (const auto& item : list) {
    if (!item.is_object() || item.size() != 1) {
      answer.error = "each action must be an object with one member, {\"<action name>\": {...}}";
      // Cleared so a caller is not given a partial list.
      answer.actions.clear();
      return answer;
    }
    // Example: {"done": {"text": "ok", "success": true}} gives an action "done" with those
    // parameters; a null value becomes an empty object.
    const auto entry = item.items().begin();
    json params = entry.value();
    if (params.is_null()) params = json::object();
    answer.actions.push_back({entry.key(), std::move(params)});
  }
  return answer;
}

std::optional<std::string> apply_profile(const BrowserProfile& profile, BrowserOptions& options) {
  // The headless flag and user_data_dir are always taken from the profile, overwriting what the
  // options held.
  options.launch.headless = profile.headless;
  options.launch.user_data_dir = profile.user_data_dir;
  if (profile.browser_type && *profile.browser_type == "chrome") {
    // A browser named in the setting still wins, as for every other profile.
    const auto configured = environment().get_or(kBrowserPathVariable, "");
    if (configured.empty()) {
      // The first candidate that find_program finds becomes the executable.
      for (const char* name : {kMacChrome, "google-chrome", "google-chrome-stable"}) {
        if (auto found = find_program(name)) {
          options.launch.executable = *found;
          return std::nullopt;
        }
      }
      return "Google Chrome is not installed";
    }
  } else if (profile.browser_type && *profile.browser_type != "chromium") {
    return "unsupported browser type: " + *profile.browser_type;
  }
  return std::nullopt;
}

Agent::Agent(AgentConfig config) : config_(std::move(config)) {
  // A default Controller is made when none is given.
  if (!config_.controller) config_.controller = std::make_shared<Controller>();
}

AgentRun Agent::run() {
  AgentRun out;
  if (!config_.llm) {
    out.error = "no model given";
    return out;
  }
  // The profile is applied to a copy, so its changes do not alter config_.browser.
  BrowserOptions options = config_.browser;
  if (auto bad = apply_profile(config_.profile, options)) {
    out.error = *bad;
    return out;
  }
  std::string error;
  std::unique_ptr<BrowserSession> browser = BrowserSession::launch(options, error);
  if (!browser) {
    out.error = "the browser could not be started: " + error;
    return out;
  }
  // Exceptions from the run become the error, and once the browser has launched it is closed on
  // both paths.
  try {
    Run run(config_, *config_.controller, *browser);
    run.steps(out);
  } catch (const std::exception& e) {
    out.error = std::string("the agent failed: ") + e.what();
  }
  browser->close();
  logger()->info("Browser task ended after {} steps, {} model tokens", out.history.steps().size(),
                 out.history.total_model_tokens());
  return out;
}

}  // namespace vantrel::browser
