#pragma once
// The record of one agent run: every step's actions, their results and errors, the page it
// acted on, and the final result.
//
// Text form (what callers and the model see as the run's answer):
//   <final result>                       the `done` text, or "No final result: <why>"
//   (task not achieved)                  only when done said success = false
//
//   Steps (N, M model tokens):
//   1. https://site/form | input_text(index=3, text="Ada") -> Typed "Ada" into element 3
//   2. https://site/form | click_element(index=5) -> ERROR Element 5 is not on the page ...
//   3. https://site/done | done(text="...", success=true) -> done
// Each step is one line: the URL, then its actions joined by "; ", each with a short outcome
// (result text or ERROR text, cut at 100 characters); a step that failed before acting shows
// its error instead of actions.
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "nodes/browser/action_types.hpp"

namespace vantrel::browser {

struct StepAction {
  std::string name;
  json params = json::object();
};

struct AgentStep {
  int number = 0;  // from 1
  std::string url;
  std::vector<StepAction> actions;
  std::vector<ActionResult> results;  // one per action that ran
  std::string error;                  // a failure of the step itself (model, parsing, page)
  long model_tokens = 0;
};

class AgentHistory {
 public:
  void add_step(AgentStep step);
  // Set when the run ends without `done` (step limit, repeated failures, browser failure).
  void set_stop_reason(std::string reason) { stop_reason_ = std::move(reason); }

  const std::vector<AgentStep>& steps() const { return steps_; }
  bool is_done() const;
  // The `done` text, when the run got that far.
  std::optional<std::string> final_result() const;
  // The `done` success flag; false when not done.
  bool is_successful() const;
  std::vector<std::string> errors() const;  // every step and action error, in order
  std::vector<std::string> urls() const;
  long total_model_tokens() const;
  const std::string& stop_reason() const { return stop_reason_; }

  std::string to_text() const;  // see above
  json to_json() const;

 private:
  const ActionResult* done_result() const;

  std::vector<AgentStep> steps_;
  std::string stop_reason_;
};

}  // namespace vantrel::browser
