/*
 * Builds a checked tool-calling agent and runs its loop. run() fills the prompt's text fields from
 * the inputs and the rendered tool list, then alternates model calls and tool calls: each reply
 * with tool calls goes into the agent_scratchpad messages followed by one tool message per call,
 * and the next turn formats the prompt again with that scratchpad. A reply without tool calls, or
 * the iteration or time limit, ends the run with an output; a failing prompt, model call or tool
 * ends it with an error.
 */
#include "llm/agent_executor.hpp"

#include <iostream>
#include <set>

#include "core/log.hpp"

namespace vantrel::llm {
namespace {

std::string input_text(const json& value) {
  // Strings go in unchanged; other values as JSON text, so the number 3 becomes "3".
  return value.is_string() ? value.get<std::string>() : dump_json(value);
}

// Verbose step reporting: written to the console for the person watching, and to the debug
// log always.
class StepReporter {
 public:
  StepReporter(bool verbose, std::ostream* out)
      : out_(verbose ? (out ? out : &std::cout) : nullptr), log_(get_logger("Agent")) {}
  void line(const std::string& text) const {
    if (out_) *out_ << text << '\n' << std::flush;
    log_->debug("{}", text);
  }

 private:
  std::ostream* out_;
  std::shared_ptr<spdlog::logger> log_;
};

}  // namespace

std::string render_tools(const std::vector<Tool>& tools) {
  std::string out;
  // Tools "a" and "b" with descriptions "x" and "y" give "a: x\nb: y"; no tools give an empty
  // string.
  for (const auto& t : tools) out += (out.empty() ? "" : "\n") + t.name + ": " + t.description;
  return out;
}

std::string render_tool_names(const std::vector<Tool>& tools) {
  std::string out;
  for (const auto& t : tools) out += (out.empty() ? "" : ", ") + t.name;
  return out;
}

AgentResult make_tool_calling_agent(std::shared_ptr<ChatModel> model, std::vector<Tool> tools,
                                    ChatPromptTemplate prompt) {
  if (!model) return {nullptr, "A tool-calling agent needs a chat model"};
  if (!prompt.has_placeholder("agent_scratchpad")) {
    return {nullptr, "Prompt must have a placeholder for 'agent_scratchpad'"};
  }
  // The set finds the first empty or repeated name, which the error quotes.
  std::set<std::string> names;
  for (const auto& t : tools) {
    if (t.name.empty() || !names.insert(t.name).second) {
      return {nullptr, "Tool names must be non-empty and unique: '" + t.name + "'"};
    }
  }
  return {std::make_shared<ToolCallingAgent>(
              ToolCallingAgent{std::move(model), std::move(tools), std::move(prompt)}),
          {}};
}

AgentExecutor::AgentExecutor(std::shared_ptr<ToolCallingAgent> agent, AgentOptions options)
    : agent_(std::move(agent)), options_(std::move(options)) {
  // A null clock is replaced so run() can always read the time.
  if (!options_.clock) options_.clock = system_clock();
}

std::vector<std::string> AgentExecutor::bind(const json& parameters) {
  std::vector<std::string> ignored;
  // The merged result replaces bound_, so each bind() builds on what earlier calls bound.
  bound_ = parse_call_options(parameters, &ignored).merged_over(bound_);
  if (!ignored.empty()) {
    std::string names;
    for (const auto& n : ignored) names += (names.empty() ? "" : ", ") + n;
    get_logger("Agent")->warn("⚠️ Ignoring call options the models do not take: {}", names);
  }
  return ignored;
}

AgentRunResult AgentExecutor::run(const json& inputs, const MessageVariables& message_inputs) const {
  AgentRunResult run;
  if (!agent_) {
    run.error = "Agent executor has no agent";
    return run;
  }
  if (!inputs.is_object() || !inputs.contains("input")) {
    run.error = "Agent run needs an 'input'";
    return run;
  }
  const StepReporter report(options_.verbose, options_.verbose_out);
  TextVariables text;
  // Every input member becomes a text field; emplace below leaves a caller-given "tools" or
  // "tool_names" as it is.
  for (auto it = inputs.begin(); it != inputs.end(); ++it) text[it.key()] = input_text(it.value());
  text.emplace("tools", render_tools(agent_->tools));
  text.emplace("tool_names", render_tool_names(agent_->tools));

  MessageVariables messages = message_inputs;
  // A reference into messages, cleared so each run starts empty; what is pushed below appears in
  // the next format().
  auto& scratchpad = messages["agent_scratchpad"];
  scratchpad.clear();
  json steps = json::array();
  const auto started = options_.clock->now();

  auto finish = [&](std::string output) {
    report.line("> Finished agent run.");
    run.ok = true;
    run.result = inputs;
    run.result["output"] = std::move(output);
    if (options_.return_intermediate_steps) run.result["intermediate_steps"] = steps;
    return run;
  };

  report.line("\n> Entering new agent run...");
  // Counts turns; a reply without tool calls returns at once, so with 15 the loop allows 15 model
  // calls that asked for tools.
  for (int iteration = 0; iteration < options_.max_iterations; ++iteration) {
    // Checked only at the top of a turn, so a run ends at the first turn that starts after the
    // limit, and a slow model call can overrun it.
    if (options_.max_execution_seconds) {
      const std::chrono::duration<double> spent = options_.clock->now() - started;
      if (spent.count() >= *options_.max_execution_seconds) return finish(kAgentStoppedTimeLimit);
    }
    PromptResult prompt = agent_->prompt.format(text, messages);
    if (!prompt.ok) {
      run.error = prompt.error;
      return run;
    }
    ChatRequest request;
    request.messages = std::move(prompt.messages);
    request.tools = agent_->tools;
    request.options = bound_;
    ChatResult reply = agent_->model->generate(request);
    if (!reply.ok) {
      run.error = reply.error.message;
      return run;
    }
    if (reply.message.tool_calls.empty()) {
      const std::string answer = reply.message.text();
      report.line(answer);
      return finish(answer);
    }
    // The reply goes in before its tool messages, so each call precedes its result in the
    // scratchpad.
    scratchpad.push_back(reply.message);
    for (const auto& call : reply.message.tool_calls) {
      report.line("Invoking: `" + call.name + "` with `" + dump_json(call.args) + "`");
      const Tool* tool = nullptr;
      // No break, so with repeated names the last would match; make_tool_calling_agent rejects
      // repeats.
      for (const auto& t : agent_->tools) {
        if (t.name == call.name) tool = &t;
      }
      std::string observation;
      if (!tool) {
        // The model named a tool it was not given; tell it, as agent frameworks do.
        observation = call.name + " is not a valid tool, try one of [" +
                      render_tool_names(agent_->tools) + "].";
      } else {
        // A failing tool ends the whole run with an error instead of being reported to the model.
        ToolOutput output = tool->call(call.args);
        if (!output.ok()) {
          report.line("Tool `" + call.name + "` failed: " + output.error());
          run.error = output.error();
          return run;
        }
        observation = output.text();
      }
      report.line(observation);
      scratchpad.push_back(Message::tool(call.id, call.name, observation));
      // Each step is [action, observation], the action holding tool name, arguments and call id.
      steps.push_back(json::array(
          {{{"tool", call.name}, {"tool_input", call.args}, {"tool_call_id", call.id}}, observation}));
    }
  }
  // Reached only when every turn asked for tools; like the time limit, this is an ok result.
  return finish(kAgentStoppedMaxIterations);
}

std::future<AgentRunResult> AgentExecutor::run_async(json inputs, MessageVariables message_inputs) const {
  // The executor is copied into the task, so the run keeps its own options and bound options even
  // if this executor changes or is destroyed meanwhile.
  return std::async(std::launch::async, [self = *this, inputs = std::move(inputs),
                                         message_inputs = std::move(message_inputs)] {
    return self.run(inputs, message_inputs);
  });
}

}  // namespace vantrel::llm
