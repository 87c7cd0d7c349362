#pragma once
// The browser-automation agent: one task, one browser, one model. Each step it shows the model
// the page (address, tabs, numbered elements, and a screenshot when vision is on) with the task
// and a one-line summary of every earlier step, reads the actions it answers with, and runs
// them through the controller, until the model calls `done`, the step limit is reached, or it
// fails three times in a row.
//
// The model answers each step with one JSON object (a ```json fence or prose around it is
// tolerated):
//   {
//     "evaluation": "did the last actions work? (optional)",
//     "next_goal": "what the actions below are for (optional)",
//     "actions": [ {"<action name>": {<parameters>}}, ... ]   // one or more, run in order
//   }
// A bare array of actions is accepted too. An answer that is not such JSON, or that names an
// action the controller does not know, runs nothing; the model is told why and asked again.
//
// Actions after one that moved the page (navigation, new tab) are not run, since the element
// numbers they use belong to the old page. The run stops when the same actions are chosen on
// the same page three steps in a row.
//
// Nothing leaves the machine but the model calls and the browser's own traffic.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "llm/chat_model.hpp"
#include "nodes/browser/agent_history.hpp"
#include "nodes/browser/browser_session.hpp"
#include "nodes/browser/controller.hpp"

namespace vantrel::browser {

// Which browser to start and how.
struct BrowserProfile {
  // "chrome": Google Chrome (on macOS the installed application). None: the platform's choice
  // (see find_browser()).
  std::optional<std::string> browser_type;
  bool headless = false;
  // A profile folder to keep; none: a fresh temporary profile, removed at the end.
  std::optional<std::filesystem::path> user_data_dir;
};

struct AgentConfig {
  std::string task;
  std::shared_ptr<llm::ChatModel> llm;
  bool use_vision = true;
  // nullptr: a controller with the built-in actions only.
  std::shared_ptr<const Controller> controller;
  BrowserProfile profile;
  int max_steps = 100;
  int max_failures = 3;  // consecutive failed steps that end the run
  int max_actions_per_step = 10;
  // Earlier steps shown to the model, one line each (the oldest are left out beyond this).
  int max_history_lines = 40;
  // Results of the last step are shown whole up to this many characters (extracted text).
  int max_result_chars = 20000;
  // Launch details beyond the profile: extra browser flags, time-outs.
  BrowserOptions browser;
  // Handed to every action (see ActionContext), such as the person the task runs for.
  json task_data = json::object();
};

struct AgentRun {
  AgentHistory history;
  // The browser could not be started or went away during the run; the history holds what was
  // done before.
  std::string error;
  bool ok() const { return error.empty(); }
};

// One parsed model answer.
struct ParsedAnswer {
  std::vector<StepAction> actions;
  std::string error;  // why the answer cannot be used; empty when it can
};
ParsedAnswer parse_model_answer(const std::string& text);

class Agent {
 public:
  explicit Agent(AgentConfig config);

  // Starts the browser, runs the steps and closes the browser, also on failure. Never throws.
  AgentRun run();

  const AgentConfig& config() const { return config_; }

 private:
  AgentConfig config_;
};

// The launch options a profile stands for; an error text when its browser is not installed.
std::optional<std::string> apply_profile(const BrowserProfile& profile, BrowserOptions& options);

}  // namespace vantrel::browser
