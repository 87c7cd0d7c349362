// Agent-loop overhead per step with the model's latency taken out: an in-process model answers
// at once with a tool call per step and then a final answer, so what is measured is prompt
// formatting, scratchpad growth, tool dispatch and argument checks.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

#include "llm/agent_executor.hpp"

namespace {

using namespace vantrel::llm;

class InstantModel final : public ChatModel {
 public:
  explicit InstantModel(int steps) : steps_(steps) {}
  std::string provider() const override { return "Instant"; }
  std::string model_name() const override { return "instant"; }
  void reset() { calls_ = 0; }

 protected:
  ChatResult do_generate(const ChatRequest& request) override {
    ChatResult result;
    result.ok = true;
    const int call = calls_++;
    if (call < steps_) {
      result.message = Message::ai("", {{"call_" + std::to_string(call), "lookup",
                                         {{"query", "item " + std::to_string(call)}}}});
    } else {
      result.message = Message::ai("done after " + std::to_string(request.messages.size()) + " messages");
    }
    return result;
  }

 private:
  int steps_;
  std::atomic<int> calls_{0};
};

void BM_AgentLoopStep(benchmark::State& state) {
  const int steps = static_cast<int>(state.range(0));
  auto model = std::make_shared<InstantModel>(steps);
  Tool lookup{"lookup", "Looks an item up.", {{"query"}},
              [](const vantrel::json& args) -> ToolOutput { return "found " + args["query"].get<std::string>(); }};
  auto agent = make_tool_calling_agent(
      model, {lookup},
      ChatPromptTemplate().system("You are a helpful assistant").placeholder("chat_history", true)
          .human("{input}").placeholder("agent_scratchpad"));
  AgentOptions options;
  options.max_iterations = steps + 1;
  AgentExecutor executor(agent.agent, options);
  const vantrel::json inputs = {{"input", "Find the items."}};
  for (auto _ : state) {
    model->reset();
    AgentRunResult run = executor.run(inputs);
    if (!run.ok) state.SkipWithError(run.error.c_str());
    benchmark::DoNotOptimize(run);
  }
  // Seconds per step (a step = one model answer with a tool call and the tool's run).
  state.counters["per_step"] = benchmark::Counter(static_cast<double>(steps),
                                                  benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
}
BENCHMARK(BM_AgentLoopStep)->Arg(1)->Arg(5)->Arg(15)->Unit(benchmark::kMicrosecond);

}  // namespace
