// Every provider against the fake model server on loopback: the same behaviours, one table.
#include <gtest/gtest.h>

#include "core/environment.hpp"
#include "llm/agent_executor.hpp"
#include "llm/model_config.hpp"
#include "support/fake_model_server.hpp"

namespace vantrel::llm {
namespace {

using test::FakeModelServer;
using test::RecordedRequest;
using test::RecordingClock;
using test::ScriptedReply;

// Runs the same behaviours against every chat provider, each aimed at one fake server through
// endpoint environment variables: an agent tool round trip, image parts, retries with back-off, a
// bad key and bound call options. ProviderTest is parameterised over kCases. SetUp gives the
// server its key and AWS credentials and sets the endpoints, and TearDown unsets them again.
// model() builds a ChatModel whose transport uses a RecordingClock, so the delays between retries
// are recorded and can be compared. offers_tool and image_part look in each protocol's own body
// layout, and two tests outside the fixture cover an unreachable address and streamed text.
constexpr const char* kKey = "sk-test-secret-0123456789";
constexpr const char* kAwsKeyId = "AKIDTESTKEY";
constexpr const char* kAwsSecret = "aws-secret-0123456789";
// A 1x1 PNG.
constexpr const char* kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";

// One row per provider and mode; provider_name and auth_status are what that provider's error
// texts must contain.
struct ProviderCase {
  const char* label;
  const char* provider;
  bool streaming;
  const char* provider_name;  // as error texts name it
  long auth_status;           // what a bad key earns
};

// Bedrock signs its requests with AWS credentials, and a wrong secret there gets 403 instead of
// the 401 the key-based providers get.
const ProviderCase kCases[] = {
    {"openai", "openai", false, "OpenAI", 401},
    {"openai_streaming", "openai", true, "OpenAI", 401},
    {"azure", "azure", false, "Azure OpenAI", 401},
    {"anthropic", "anthropic", false, "Anthropic", 401},
    {"anthropic_streaming", "anthropic", true, "Anthropic", 401},
    {"bedrock", "bedrock", false, "Bedrock", 403},
};

class ProviderTest : public ::testing::TestWithParam<ProviderCase> {
 protected:
  void SetUp() override {
    server_.set_api_key(kKey);
    server_.set_aws_credentials(kAwsKeyId, kAwsSecret, "us-west-2");
    // Base URLs come from the environment, as they would in a deployment pointed elsewhere.
    auto& env = environment();
    // OpenAI takes the server's OpenAI base URL, while the other providers take the plain server
    // URL.
    env.set("OPENAI_BASE_URL", server_.openai_base_url());
    env.set("ANTHROPIC_BASE_URL", server_.url());
    env.set("AZURE_OPENAI_ENDPOINT", server_.url());
    env.set("AWS_ENDPOINT_URL_BEDROCK_RUNTIME", server_.url());
  }
  // Unsetting the endpoints keeps later suites from reaching a server that no longer exists.
  void TearDown() override {
    for (const char* name : {"OPENAI_BASE_URL", "ANTHROPIC_BASE_URL", "AZURE_OPENAI_ENDPOINT",
                             "AWS_ENDPOINT_URL_BEDROCK_RUNTIME"}) {
      environment().unset(name);
    }
  }

  // Any key other than the default also becomes the AWS secret, so model("sk-wrong-...") fails on
  // Bedrock as well as on the key-based providers.
  std::shared_ptr<ChatModel> model(const std::string& key = kKey) {
    const ProviderCase& c = GetParam();
    ModelConfig config;
    config.provider = c.provider;
    // Bedrock gets a model id containing a colon, which its request path must carry escaped.
    config.model = c.provider == std::string("bedrock") ? "us.anthropic.claude-test-v1:0" : "test-model";
    config.temperature = 0.7;
    config.api_key = key;
    config.streaming = c.streaming;
    config.azure_deployment = "gpt-test";
    config.azure_api_version = "2024-02-01";
    config.aws_access_key_id = kAwsKeyId;
    config.aws_secret_access_key = key == kKey ? kAwsSecret : key;
    config.aws_region = "us-west-2";
    // All models built in one test share this clock, so its record of sleeps adds up across calls.
    config.transport.clock = clock_;
    ModelResult made = make_chat_model(config);
    EXPECT_TRUE(made.ok()) << made.error;
    return made.model;
  }

  FakeModelServer server_;
  std::shared_ptr<RecordingClock> clock_ = std::make_shared<RecordingClock>();
};

// Where each protocol puts the tool definitions and the image.
bool offers_tool(const RecordedRequest& r, const std::string& name) {
  // OpenAI, Azure and Anthropic list tools at the top level and Bedrock under toolConfig; when
  // neither exists, the nested value() calls fall back to an empty array.
  for (const auto& t : r.body.value("tools", r.body.value("toolConfig", json::object()).value("tools", json::array()))) {
    if (t.contains("function") && t["function"]["name"] == name) return true;  // OpenAI, Azure
    if (t.contains("toolSpec") && t["toolSpec"]["name"] == name) return true;   // Bedrock
    if (t.value("name", "") == name && t.contains("input_schema")) return true; // Anthropic
  }
  return false;
}

json image_part(const RecordedRequest& r) {
  for (const auto& m : r.body["messages"]) {
    if (!m["content"].is_array()) continue;
    for (const auto& p : m["content"]) {
      // Returns the first content part that looks like an image in any of the three layouts.
      if (p.value("type", "") == "image_url" || p.value("type", "") == "image" || p.contains("image")) return p;
    }
  }
  // A null pointer becomes a null json, which the caller checks with is_null.
  return nullptr;
}

TEST_P(ProviderTest, AgentCallsToolThenAnswers) {
  std::vector<json> seen;
  // A single required text argument with a description, so every protocol must emit a schema for
  // it.
  Tool lookup{"lookup", "Looks a word up.", {{"query", ArgType::text, true, "the word"}},
              [&](const json& args) -> ToolOutput {
                seen.push_back(args);
                return "definition of " + args["query"].get<std::string>();
              }};
  // The first request gets the tool call and the second the final text, so the agent must make
  // exactly two requests.
  server_.push_tool_call("lookup", {{"query", "gleam"}});
  server_.push_text("Gleam means to shine.");
  auto agent = make_tool_calling_agent(model(), {lookup},
                                       ChatPromptTemplate().system("Be brief.").human("{input}").placeholder("agent_scratchpad"));
  ASSERT_TRUE(agent.ok()) << agent.error;
  const AgentRunResult run = AgentExecutor(agent.agent).run({{"input", "What is gleam?"}});

  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.result["output"], "Gleam means to shine.");
  EXPECT_EQ(run.result["input"], "What is gleam?");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["query"], "gleam");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(offers_tool(requests[0], "lookup")) << requests[0].raw_body;
  // The second call carries the model's tool call and the tool's result, tied by the call id.
  const std::string& second = requests[1].raw_body;
  EXPECT_NE(second.find("definition of gleam"), std::string::npos) << second;
  EXPECT_NE(second.find("call_1"), std::string::npos) << second;
  // The system message is sent again with the follow-up request, not only with the first.
  EXPECT_NE(second.find("Be brief."), std::string::npos);
  // Azure routes by deployment name in the path and takes the API version as a query parameter.
  if (requests[0].protocol == "azure") {
    EXPECT_EQ(requests[0].path, "/openai/deployments/gpt-test/chat/completions");
    EXPECT_EQ(requests[0].query.at("api-version"), "2024-02-01");
  }
}

TEST_P(ProviderTest, ImagePartReachesTheWire) {
  server_.push_text("A single pixel.");
  // The image is base64 PNG data; each protocol must carry the data and a media type naming png.
  const InvokeResult reply = model()->invoke({Message::human_with_image("What is this?", kPng)});
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.content, "A single pixel.");
  const json part = image_part(server_.requests().at(0));
  ASSERT_FALSE(part.is_null()) << server_.requests().at(0).raw_body;
  EXPECT_NE(part.dump().find(kPng), std::string::npos);
  EXPECT_NE(part.dump().find("png"), std::string::npos);
}

TEST_P(ProviderTest, TransientFailuresAreRetriedTwiceWithBackOff) {
  server_.push(ScriptedReply::error(429, "slow down"));
  server_.push_text("fine now");
  const InvokeResult recovered = model()->invoke("hi");
  ASSERT_TRUE(recovered.ok) << recovered.error;
  EXPECT_EQ(recovered.content, "fine now");
  // One 429 followed by success takes two requests, so exactly one retry.
  EXPECT_EQ(server_.request_count(), 2u);

  // Three 503s use up the first attempt and both retries, so the count goes from 2 to 5.
  for (int i = 0; i < 3; ++i) server_.push(ScriptedReply::error(503, "overloaded"));
  const InvokeResult failed = model()->invoke("hi");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(server_.request_count(), 5u);
  EXPECT_NE(failed.error.find(GetParam().provider_name), std::string::npos) << failed.error;
  EXPECT_NE(failed.error.find("503"), std::string::npos) << failed.error;
  // The shared clock holds both calls' delays: 0.5 from the 429 retry, then 0.5 and 1.0 for the
  // two 503 retries, the delay doubling within one call.
  EXPECT_EQ(clock_->sleeps(), (std::vector<double>{0.5, 0.5, 1.0}));
}

TEST_P(ProviderTest, BadKeyIsNotRetriedAndNeverShown) {
  const std::string wrong = "sk-wrong-key-9876543210";
  const InvokeResult reply = model(wrong)->invoke("hi");
  EXPECT_FALSE(reply.ok);
  // An authentication failure is not transient: one request and no sleep.
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_TRUE(clock_->sleeps().empty());
  EXPECT_NE(reply.error.find(GetParam().provider_name), std::string::npos) << reply.error;
  EXPECT_NE(reply.error.find(std::to_string(GetParam().auth_status)), std::string::npos) << reply.error;
  // The error text must contain neither the whole key nor its tail.
  EXPECT_EQ(reply.error.find(wrong), std::string::npos) << reply.error;
  EXPECT_EQ(reply.error.find("9876543210"), std::string::npos) << reply.error;
}

TEST_P(ProviderTest, BoundCallOptionsReachTheProvider) {
  server_.push_text("ok");
  auto agent = make_tool_calling_agent(model(), {}, ChatPromptTemplate().human("{input}").placeholder("agent_scratchpad"));
  AgentExecutor executor(agent.agent);
  // bind returns the option names it does not know; foo is reported and is never sent.
  const auto ignored = executor.bind({{"temperature", 0.1}, {"max_tokens", 50}, {"stop", "END"}, {"foo", 1}});
  EXPECT_EQ(ignored, std::vector<std::string>{"foo"});
  ASSERT_TRUE(executor.run({{"input", "x"}}).ok);

  const json body = server_.requests().at(0).body;
  // Bedrock groups these settings under inferenceConfig, while the other protocols put them at the
  // top level.
  const json settings = body.contains("inferenceConfig") ? body["inferenceConfig"] : body;
  EXPECT_EQ(settings.value("temperature", 0.0), 0.1) << body.dump();
  EXPECT_EQ(settings.value("max_tokens", settings.value("maxTokens", 0)), 50) << body.dump();
  // Each protocol spells max tokens and stop sequences its own way; the nested value() calls try
  // each spelling in turn.
  const json stop = settings.value("stop", settings.value("stop_sequences", settings.value("stopSequences", json())));
  EXPECT_EQ(stop, json::array({"END"})) << body.dump();
  EXPECT_EQ(body.dump().find("foo"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(AllProviders, ProviderTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(ProviderTransport, UnreachableServiceIsRetriedThenReported) {
  auto clock = std::make_shared<RecordingClock>();
  ModelConfig config;
  config.provider = "openai";
  config.model = "m";
  config.api_key = kKey;
  config.base_url = "http://127.0.0.1:1";  // nothing listens on port 1
  config.transport.clock = clock;
  const InvokeResult reply = make_chat_model(config).model->invoke("hi");
  EXPECT_FALSE(reply.ok);
  // Two sleeps mean a refused connection counts as transient and is tried three times in all.
  EXPECT_EQ(clock->sleeps().size(), 2u);
  EXPECT_NE(reply.error.find("OpenAI"), std::string::npos) << reply.error;
}

TEST(ProviderStreaming, TextArrivesInPieces) {
  FakeModelServer server;
  for (const char* provider : {"openai", "anthropic"}) {
    // A reply is queued on each pass because each provider uses one.
    server.push_text("Hello there, streaming world");
    ModelConfig config;
    config.provider = provider;
    config.model = "m";
    config.api_key = kKey;
    config.streaming = true;
    // OpenAI takes the server's OpenAI base URL, Anthropic the plain server URL.
    config.base_url = provider == std::string("openai") ? server.openai_base_url() : server.url();
    ChatRequest request;
    request.messages = {Message::human("hi")};
    std::vector<std::string> pieces;
    request.on_token = [&](std::string_view piece) { pieces.emplace_back(piece); };
    const ChatResult result = make_chat_model(config).model->generate(request);
    ASSERT_TRUE(result.ok) << result.error.message;
    EXPECT_EQ(result.message.text(), "Hello there, streaming world") << provider;
    // on_token must be called twice for this reply, while the result message still holds the whole
    // text.
    EXPECT_EQ(pieces.size(), 2u) << provider;
  }
}

}  // namespace
}  // namespace vantrel::llm
