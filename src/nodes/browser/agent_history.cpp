/*
 * Builds and reads an AgentHistory. Steps are appended in order, and the queries, the text summary
 * and the JSON form all read from that list and the stop reason. The `done` result is found by
 * scanning backwards from the newest step and its last result, so the most recent result marked
 * is_done decides the final text and the success flag. Errors, URLs and token totals are gathered
 * oldest first.
 */
#include "nodes/browser/agent_history.hpp"

namespace vantrel::browser {

namespace {

constexpr size_t kOutcomeChars = 100;

// Keeps only the text before the first newline; when there is none, find returns npos and substr
// takes the whole text. It then shortens that line to at most `limit` characters: with a limit of
// 100, a 150-character line becomes its first 97 characters plus "...", exactly 100.
std::string first_line_cut(const std::string& text, size_t limit) {
  std::string line = text.substr(0, text.find('\n'));
  if (line.size() > limit) line = line.substr(0, limit - 3) + "...";
  return line;
}

// Renders an action as name(key=value, ...), each value being its JSON dump cut to 60 characters,
// e.g. input_text(index=3, text="Ada"), where string values keep their quotes.
std::string call_text(const StepAction& action) {
  std::string text = action.name + "(";
  bool first = true;
  for (const auto& [name, value] : action.params.items()) {
    if (!first) text += ", ";
    first = false;
    text += name + "=" + first_line_cut(value.dump(), 60);
  }
  return text + ")";
}

}  // namespace

void AgentHistory::add_step(AgentStep step) {
  // A number of 0 means unset, so the step gets its position and the third step added becomes 3. A
  // number set by the caller is kept as it is, even if it repeats or skips.
  if (step.number == 0) step.number = static_cast<int>(steps_.size()) + 1;
  steps_.push_back(std::move(step));
}

// The returned pointer points into steps_, so a later add_step that grows the vector may leave it
// dangling.
const ActionResult* AgentHistory::done_result() const {
  for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) {
    for (auto result = step->results.rbegin(); result != step->results.rend(); ++result) {
      if (result->is_done) return &*result;
    }
  }
  return nullptr;
}

bool AgentHistory::is_done() const { return done_result() != nullptr; }

std::optional<std::string> AgentHistory::final_result() const {
  if (const ActionResult* done = done_result()) return done->extracted_content;
  return std::nullopt;
}

bool AgentHistory::is_successful() const {
  const ActionResult* done = done_result();
  return done != nullptr && done->success;
}

std::vector<std::string> AgentHistory::errors() const {
  std::vector<std::string> all;
  for (const auto& step : steps_) {
    if (!step.error.empty()) all.push_back(step.error);
    for (const auto& result : step.results) {
      if (!result.error.empty()) all.push_back(result.error);
    }
  }
  return all;
}

std::vector<std::string> AgentHistory::urls() const {
  std::vector<std::string> all;
  for (const auto& step : steps_) all.push_back(step.url);
  return all;
}

long AgentHistory::total_model_tokens() const {
  long total = 0;
  for (const auto& step : steps_) total += step.model_tokens;
  return total;
}

std::string AgentHistory::to_text() const {
  std::string text;
  if (auto final_text = final_result()) {
    text = *final_text;
    // A done with success = false still gives its text, followed by the not-achieved mark.
    if (!is_successful()) text += "\n(task not achieved)";
  } else {
    text = "No final result: " + (stop_reason_.empty() ? std::string("the run ended early")
                                                       : stop_reason_);
  }
  text += "\n\nSteps (" + std::to_string(steps_.size()) + ", " +
          std::to_string(total_model_tokens()) + " model tokens):";
  for (const auto& step : steps_) {
    text += "\n" + std::to_string(step.number) + ". " + (step.url.empty() ? "-" : step.url) + " | ";
    // A step without actions failed before acting, so it shows its own error, or "no action" when
    // that is empty too.
    if (step.actions.empty()) {
      text += "ERROR " + first_line_cut(step.error.empty() ? "no action" : step.error, kOutcomeChars);
      continue;
    }
    for (size_t i = 0; i < step.actions.size(); ++i) {
      if (i > 0) text += "; ";
      text += call_text(step.actions[i]) + " -> ";
      // Results line up with actions by position; actions past the last result did not run.
      if (i >= step.results.size()) {
        text += "not run";
      } else if (!step.results[i].error.empty()) {
        text += "ERROR " + first_line_cut(step.results[i].error, kOutcomeChars);
      } else if (step.results[i].is_done) {
        text += "done";
      } else {
        text += first_line_cut(step.results[i].extracted_content, kOutcomeChars);
      }
    }
  }
  return text;
}

json AgentHistory::to_json() const {
  // final_result starts as null and is filled only when a done result exists; stop_reason and a
  // step's error are added only when non-empty.
  json out = {{"final_result", nullptr}, {"is_done", is_done()}, {"success", is_successful()},
              {"total_model_tokens", total_model_tokens()}, {"steps", json::array()}};
  if (auto final_text = final_result()) out["final_result"] = *final_text;
  if (!stop_reason_.empty()) out["stop_reason"] = stop_reason_;
  for (const auto& step : steps_) {
    json actions = json::array();
    for (const auto& action : step.actions) actions.push_back({{action.name, action.params}});
    json results = json::array();
    for (const auto& result : step.results) results.push_back(result.to_json());
    json entry = {{"number", step.number}, {"url", step.url}, {"actions", actions},
                  {"results", results}, {"model_tokens", step.model_tokens}};
    if (!step.error.empty()) entry["error"] = step.error;
    out["steps"].push_back(entry);
  }
  return out;
}

}  // namespace vantrel::browser
