// The agent loop against the fake OpenAI service: limits, failing tools, unknown tools,
// prompt variables and verbose steps.
#include <gtest/gtest.h>

#include <sstream>

#include "llm/agent_executor.hpp"
#include "llm/model_config.hpp"
#include "support/fake_model_server.hpp"

namespace vantrel::llm {
namespace {

using test::FakeModelServer;
using test::ScriptedReply;

// Tests the agent executor against a scripted model server, so each test decides which tool calls
// and text answers the model returns and then checks the run result, the recorded requests and the
// reply queue. The fixture builds an OpenAI-configured chat model aimed at its own server and
// wraps it in a tool-calling agent. That agent's default prompt is the human input followed by the
// scratchpad placeholder. Tests queue replies with push calls or set one fallback reply, run the
// executor, and compare request_count and pending against the number of model calls each path must
// use.
class AgentTest : public ::testing::Test {
 protected:
  // Builds a new model on every call, always aimed at this fixture's server, so several executors
  // in one test share one reply queue and one request count.
  std::shared_ptr<ChatModel> model() {
    ModelConfig config;
    config.provider = "openai";
    config.model = "test-model";
    config.api_key = "sk-test";
    config.base_url = server_.openai_base_url();
    return make_chat_model(config).model;
  }
  // Unless a prompt is given, the agent sees only the human input and then the scratchpad
  // placeholder; a failed agent creation is reported with its error text.
  AgentExecutor executor(std::vector<Tool> tools, AgentOptions options = {},
                         ChatPromptTemplate prompt = ChatPromptTemplate().human("{input}").placeholder("agent_scratchpad")) {
    auto made = make_tool_calling_agent(model(), std::move(tools), std::move(prompt));
    EXPECT_TRUE(made.ok()) << made.error;
    return AgentExecutor(made.agent, std::move(options));
  }

  FakeModelServer server_;
  // One required argument, text, which is returned unchanged as the observation.
  Tool echo_{"echo", "Repeats its text.", {{"text"}},
             [](const json& a) -> ToolOutput { return a["text"].get<std::string>(); }};
};

TEST_F(AgentTest, IterationLimitEndsWithStoppedAnswer) {
  // The fallback answers every request with the same tool call, so the loop only ends at the
  // iteration limit.
  server_.set_fallback(ScriptedReply::tool_call("echo", {{"text", "again"}}));
  const AgentRunResult run = executor({echo_}).run({{"input", "loop"}});
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.result["output"], "Agent stopped due to max iterations.");
  // With no limit set, one model request per iteration stops the run after 15 requests.
  EXPECT_EQ(server_.request_count(), 15u);

  AgentOptions three;
  three.max_iterations = 3;
  auto pending = executor({echo_}, three).run_async({{"input", "loop"}});
  // The constant holds the same stop text as the literal checked above.
  EXPECT_EQ(pending.get().result["output"], kAgentStoppedMaxIterations);
  // The limit of three adds exactly three requests to the earlier 15, giving 18; run_async yields
  // the same result through its future.
  EXPECT_EQ(server_.request_count(), 18u);
}

TEST_F(AgentTest, FailingToolEndsTheRunAndReachesTheCaller) {
  struct Case {
    const char* label;
    ToolFunction function;
    json args;
    std::string error;
  };
  // A returned failure, a thrown exception and two argument checks done before the function runs
  // all end the run, with this text as run.error.
  const Case cases[] = {
      {"error value", [](const json&) { return ToolOutput::failure("Orchestrator not initialized"); },
       {{"text", "x"}}, "Orchestrator not initialized"},
      {"exception", [](const json&) -> ToolOutput { throw std::runtime_error("disk on fire"); },
       {{"text", "x"}}, "disk on fire"},
      {"missing argument", [](const json&) -> ToolOutput { return "never"; }, json::object(),
       "Tool 'broken': missing required argument 'text'"},
      {"wrong type", [](const json&) -> ToolOutput { return "never"; }, {{"text", 5}},
       "Tool 'broken': argument 'text' must be a string"},
  };
  for (const auto& c : cases) {
    const size_t before = server_.request_count();
    // The first request takes the tool call; the text answer is queued only to show that the run
    // stops without asking the model again.
    server_.push_tool_call("broken", c.args);
    server_.push_text("not reached");
    const AgentRunResult run =
        executor({Tool{"broken", "Fails.", {{"text"}}, c.function}}).run({{"input", "go"}});
    EXPECT_FALSE(run.ok) << c.label;
    EXPECT_EQ(run.error, c.error) << c.label;
    // Exactly one new request per case shows that the run ended right after the tool, before a
    // second model call.
    EXPECT_EQ(server_.request_count(), before + 1) << c.label;
    // The unused text reply is still queued.
    EXPECT_EQ(server_.pending(), 1u) << c.label;
    model()->invoke("drain");  // takes the unused answer off the queue
  }
}

TEST_F(AgentTest, UnknownToolIsReportedToTheModelAndTheRunGoesOn) {
  // An unknown tool name is not an error: the model gets an observation that lists the valid
  // names, and the next text answer ends the run normally.
  server_.push_tool_call("nosuch", json::object());
  server_.push_text("done");
  const AgentRunResult run = executor({echo_}).run({{"input", "go"}});
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.result["output"], "done");
  EXPECT_NE(server_.requests().at(1).raw_body.find("nosuch is not a valid tool, try one of [echo]."),
            std::string::npos);
}

TEST_F(AgentTest, PromptVariablesToolsAndVerboseSteps) {
  // The level argument is declared with false, so it may be left out; only text ends up in the
  // schema's required list.
  Tool second{"shout", "Shouts.", {{"text"}, {"level", ArgType::text, false}},
              [](const json& a) -> ToolOutput {
                // A left-out optional argument reads as null here, so a call with only text
                // returns "no level".
                return a["level"].is_null() ? "no level" : a["level"].get<std::string>();
              }};
  server_.push_tool_call("shout", {{"text", "hi"}});
  // Braces in the model's final answer come back literally and are never treated as template
  // fields.
  server_.push_text("All {done}.");
  std::ostringstream out;
  AgentOptions options;
  options.verbose = true;
  options.verbose_out = &out;
  options.return_intermediate_steps = true;
  // {tools} and {tool_names} are filled from the tool list, {person} from the run input, and
  // doubled braces become single ones; the scratchpad field in the system text is empty on the
  // first call, leaving only the newline.
  const auto prompt = ChatPromptTemplate()
                          .system("Tools:\n{tools}\nNames: {tool_names}\nFor {person}. {{literal}}\n{agent_scratchpad}")
                          .human("{input}")
                          .placeholder("agent_scratchpad");
  const AgentRunResult run =
      executor({echo_, second}, options, prompt).run({{"input", "Hi {there}"}, {"person", "Ada"}});
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.result["output"], "All {done}.");
  // Input variables are copied into the result next to output.
  EXPECT_EQ(run.result["person"], "Ada");
  // Each intermediate step is a pair whose second element is the tool's observation.
  EXPECT_EQ(run.result["intermediate_steps"][0][1], "no level");

  const json first = server_.requests().at(0).body["messages"];
  EXPECT_EQ(first[0]["content"],
            "Tools:\necho: Repeats its text.\nshout: Shouts.\nNames: echo, shout\nFor Ada. {literal}\n");
  EXPECT_EQ(first[1]["content"], "Hi {there}");  // values are not formatted again
  // The placeholder adds no message before any tool call, so the first request holds only the
  // system and human messages.
  EXPECT_EQ(first.size(), 2u);
  const json schema = server_.requests().at(0).body["tools"][1]["function"]["parameters"];
  // Index 1 is the shout tool, whose optional level is left out of required.
  EXPECT_EQ(schema["required"], json::array({"text"}));

  const std::string steps = out.str();
  // Verbose steps go to the stream given in verbose_out and show the tool name with its arguments
  // as JSON.
  EXPECT_NE(steps.find("Invoking: `shout` with `{\"text\": \"hi\"}`"), std::string::npos) << steps;
  EXPECT_NE(steps.find("no level"), std::string::npos) << steps;
  EXPECT_NE(steps.find("All {done}."), std::string::npos) << steps;
}

TEST_F(AgentTest, ModelFailureAndBadPromptAreErrors) {
  // A 400 reply becomes a failed run whose error names the provider and the status and carries the
  // service's message.
  server_.push(ScriptedReply::error(400, "context too long"));
  const AgentRunResult failed = executor({echo_}).run({{"input", "x"}});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error, "OpenAI error (HTTP 400): context too long");

  // The prompt needs {other}, but only input is given, so the failure comes when the prompt is
  // formatted during the run, not at agent creation.
  const AgentRunResult missing =
      executor({}, {}, ChatPromptTemplate().human("{input} {other}").placeholder("agent_scratchpad"))
          .run({{"input", "x"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error, "missing variable 'other' in prompt");

  // A prompt without the agent_scratchpad placeholder is refused when the agent is created.
  EXPECT_FALSE(make_tool_calling_agent(model(), {}, ChatPromptTemplate().human("{input}")).ok());
  // Creation also fails when the same tool is given twice and the prompt holds only the
  // placeholder.
  EXPECT_FALSE(make_tool_calling_agent(model(), {echo_, echo_}, ChatPromptTemplate().placeholder("agent_scratchpad")).ok());
}

}  // namespace
}  // namespace vantrel::llm
