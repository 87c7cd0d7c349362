#pragma once
// The tool-calling agent and the loop that runs it: the model is asked with the prompt and the
// scratchpad of earlier tool calls and results; each tool it calls runs and its output goes
// back; the first answer without tool calls is the result. Errors are values: a failing model
// call or tool ends the run with ok = false and the failure text.
#include <future>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "llm/chat_model.hpp"
#include "llm/chat_prompt.hpp"
#include "llm/tool.hpp"

namespace vantrel::llm {

inline constexpr const char* kAgentStoppedMaxIterations = "Agent stopped due to max iterations.";
inline constexpr const char* kAgentStoppedTimeLimit = "Agent stopped due to time limit.";

struct ToolCallingAgent {
  std::shared_ptr<ChatModel> model;
  std::vector<Tool> tools;
  ChatPromptTemplate prompt;
};

struct AgentResult {
  std::shared_ptr<ToolCallingAgent> agent;
  std::string error;
  bool ok() const { return agent != nullptr; }
};

// Checks that the prompt has the "agent_scratchpad" placeholder and the tool names are unique.
AgentResult make_tool_calling_agent(std::shared_ptr<ChatModel> model, std::vector<Tool> tools,
                                    ChatPromptTemplate prompt);

struct AgentOptions {
  int max_iterations = 15;                      // model calls that asked for tools
  std::optional<double> max_execution_seconds;  // none: no time limit
  bool verbose = false;                         // steps written to `verbose_out` (stdout)
  std::ostream* verbose_out = nullptr;
  bool return_intermediate_steps = false;
  std::shared_ptr<Clock> clock;  // for the time limit; null: system clock
};

struct AgentRunResult {
  bool ok = false;
  // {"input": ..., other inputs..., "output": final answer[, "intermediate_steps": [...]]}
  json result;
  std::string error;
};

class AgentExecutor {
 public:
  AgentExecutor(std::shared_ptr<ToolCallingAgent> agent, AgentOptions options = {});

  // Binds extra call options to every model call of later runs. Known options (temperature,
  // max_tokens, top_p, top_k, stop, frequency_penalty, presence_penalty, seed) reach the
  // provider; others are logged and ignored. Returns the ignored names.
  std::vector<std::string> bind(const json& parameters);

  // `inputs` is a map holding at least "input"; its members fill the prompt's text fields
  // (non-text values as JSON). "tools" and "tool_names" are filled in unless given.
  AgentRunResult run(const json& inputs, const MessageVariables& message_inputs = {}) const;
  // The same run on a thread of its own.
  std::future<AgentRunResult> run_async(json inputs, MessageVariables message_inputs = {}) const;

 private:
  std::shared_ptr<ToolCallingAgent> agent_;
  AgentOptions options_;
  CallOptions bound_;
};

// The "{tools}" and "{tool_names}" renderings: one "name: description" line per tool, and the
// names joined by ", ".
std::string render_tools(const std::vector<Tool>& tools);
std::string render_tool_names(const std::vector<Tool>& tools);

}  // namespace vantrel::llm
