/*
 * Covers the orchestrator service: construction and its process-wide "current" instance, the
 * person id, model choice by container host, node and credential look-ups with URL-encoded ids,
 * the chat agent loop, streaming, and each tool on its own. The fixture points every outside
 * service at fakes through environment variables. `ScopedEnvironment` changes these variables and
 * undoes the changes when it is destroyed. Model replies are queued on `FakeModelServer` before a
 * call, so the queue decides which tool calls the agent makes and in what order. Tools fetched
 * from `make_orchestrator_tools` act on whichever orchestrator was made last, so tests call
 * `make()` before using them.
 */
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "config/autopilot_config.hpp"
#include "core/environment.hpp"
#include "llm/agent_executor.hpp"
#include "llm/chat_model.hpp"
#include "services/orchestrator_internal.hpp"
#include "services/orchestrator_service.hpp"
#include "support/fake_model_server.hpp"
#include "support/fake_orsivo.hpp"
#include "support/fake_postgrest.hpp"
#include "support/log_capture.hpp"

namespace vantrel {
namespace {

using test::FakeModelServer;
using test::FakeOrsivo;
using test::FakePostgrest;
using test::LogCapture;
using test::ScriptedReply;

// Compared verbatim against the Authorization header of every request to the fake.
constexpr const char* kToken = "orsivo-token-31";

// Sets variables for one test and puts the old values back afterwards.
class ScopedEnvironment {
 public:
  ~ScopedEnvironment() {
    // Each saved value is put back with set, or with unset if the variable did not exist when it
    // was saved.
    for (const auto& [name, value] : saved_) value ? (void)environment().set(name, *value) : environment().unset(name);
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    // Saves the current value before changing it; a `nullopt` value removes the variable.
    saved_.emplace_back(name, environment().get(name));
    value ? (void)environment().set(name, *value) : environment().unset(name);
  }

 private:
  // One entry per `set` call, including repeated names.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class OrchestratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("ORSIVO_TOKEN", kToken);
    // The OpenAI base uses the fake's OpenAI-style URL while Anthropic gets the plain URL.
    env_.set("OPENAI_BASE_URL", models_.openai_base_url());
    env_.set("ANTHROPIC_BASE_URL", models_.url());
    env_.set("SUPABASE_URL", pg_.url());
    env_.set("SUPABASE_ANON_KEY", "anon-key");
    // Removed so that a key from the outer environment cannot change the results.
    env_.set("ENCRYPTION_KEY", std::nullopt);
    AutopilotConfig::set_person_id("person-1");
    // "node-1" later shows up as `initiator_id` on stored conversation rows.
    AutopilotConfig::set_node_ids("node-1", "host-1");
  }
  void TearDown() override {
    AutopilotConfig::set_person_id("");
    AutopilotConfig::set_node_ids("", "");
  }

  std::shared_ptr<OrchestratorService> make() {
    // Each successful construction becomes the current orchestrator returned by
    // `get_orchestrator`.
    return make_orchestrator_service({.base_url = orsivo_.base_url(), .verbose_out = &verbose_});
  }
  // A node record at the fake service and its credentials under `ref`.
  void script_node(const std::string& encoded_id, const json& record, const json& credentials) {
    orsivo_.reply_json("GET", "/tarnix-node-instance/" + encoded_id, record);
    orsivo_.reply_json("GET", "/node-secure-credentials/node/" + record.value("node_ref_id", std::string()),
                       credentials);
  }
  const llm::Tool& tool(const std::vector<llm::Tool>& tools, const std::string& name) {
    for (const auto& t : tools)
      if (t.name == name) return t;
    // Throws so that a mistyped name fails the test instead of calling the wrong tool.
    throw std::runtime_error("no tool " + name);
  }

  // Declared first, so it is destroyed last, after the fakes.
  ScopedEnvironment env_;
  FakeOrsivo orsivo_;
  FakeModelServer models_;
  FakePostgrest pg_;
  std::ostringstream verbose_;
};

TEST_F(OrchestratorTest, ConstructionNeedsTokenAndKeepsTheLastOneMade) {
  auto first = make();
  EXPECT_EQ(get_orchestrator(), first);
  EXPECT_EQ(first->base_url(), orsivo_.base_url());
  // The token is sent as it stands, with no scheme prefix.
  EXPECT_EQ(first->api_headers(), (HttpFields{{"Authorization", kToken}, {"Content-Type", "application/json"}}));

  // An empty token counts as missing.
  env_.set("ORSIVO_TOKEN", "");
  try {
    make();
    FAIL() << "constructed without a token";
  } catch (const OrchestratorError& e) {
    EXPECT_STREQ(e.what(), "ORSIVO_TOKEN environment variable is required");
  }
  EXPECT_EQ(get_orchestrator(), first);  // a failed construction replaces nothing

  env_.set("ORSIVO_TOKEN", kToken);
  // Default options fall back to the built-in base URL.
  auto second = make_orchestrator_service();
  EXPECT_EQ(get_orchestrator(), second);
  EXPECT_EQ(second->base_url(), "https://api.orsivo.example");  // the built-in base
}

TEST_F(OrchestratorTest, PersonIdIsTrimmedAndRequired) {
  auto orch = make();
  // Spaces and tabs on both sides are trimmed; an all-blank value counts as missing.
  AutopilotConfig::set_person_id(" \tperson-1  ");
  EXPECT_EQ(orch->get_person_id(), "person-1");
  AutopilotConfig::set_person_id("   ");
  try {
    orch->get_person_id();
    FAIL();
  } catch (const OrchestratorError& e) {
    EXPECT_STREQ(e.what(), "PERSON_ID is required - please run autopilot to set it");
  }
}

TEST_F(OrchestratorTest, ModelChoiceFollowsTheContainerHost) {
  const json azure = {{"azure_api_key", "az-key"},
                      {"azure_deployment_name", "dep one"},
                      {"azure_endpoint", models_.url()},
                      {"openai_key", "sk-unused"}};
  json azure_versioned = azure;
  azure_versioned["azure_api_version"] = "2024-06-01";
  // One row per container host and credential set: a row with an empty `provider` expects the
  // `error` text instead of a model, and `api_version` is checked only for Azure.
  const struct {
    std::string host;
    json credentials;
    std::string provider;  // empty: the failure text below
    std::string error;
    std::string api_version;  // Azure: the version the request carries
  } cases[] = {
      {"Azure OpenAI", azure, "Azure OpenAI", "", "2023-05-15"},
      {"Azure", azure_versioned, "Azure OpenAI", "", "2024-06-01"},
      {"OpenAI", {{"openai_key", "sk-1"}}, "OpenAI", "", ""},
      {"Anthropic", {{"anthropic_key", "ak-1"}}, "Anthropic", "", ""},
      {"Azure OpenAI", {{"azure_api_key", "k"}, {"azure_deployment_name", "d"}, {"openai_key", "sk"}}, "",
       "Azure credentials are required", ""},
      {"OpenAI", {{"openai_key", ""}}, "", "OpenAI API key is required", ""},
      {"Anthropic", json::object(), "", "Anthropic API key is required", ""},
      {"azure", azure, "", "Unsupported container host: azure", ""},
      {"Google", azure, "", "Unsupported container host: Google", ""},
  };
  auto orch = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " / " + c.credentials.dump());
    // Each pass takes the place of the previous pass's scripted replies for the same paths.
    script_node("node-1", {{"container_host", c.host}, {"model_name", "model-x"}, {"node_ref_id", "ref-1"}},
                c.credentials);
    if (c.provider.empty()) {
      try {
        orch->create_chat_model("node-1");
        ADD_FAILURE() << "a model was made";
      } catch (const OrchestratorError& e) {
        EXPECT_EQ(e.what(), c.error);
      }
      continue;
    }
    auto model = orch->create_chat_model("node-1");
    ASSERT_TRUE(model);
    EXPECT_EQ(model->provider(), c.provider);
    if (c.provider != "Azure OpenAI") {
      EXPECT_EQ(model->model_name(), "model-x");
      continue;
    }
    models_.push_text("hi");
    ASSERT_TRUE(model->invoke("hello").ok);
    const auto sent = models_.requests().back();
    EXPECT_EQ(sent.protocol, "azure");
    // The deployment name, spaces included, becomes a path segment as the fake records it.
    EXPECT_EQ(sent.path, "/openai/deployments/dep one/chat/completions");
    EXPECT_EQ(sent.query.at("api-version"), c.api_version);
    EXPECT_EQ(sent.header("api-key"), "az-key");
    EXPECT_EQ(sent.body["temperature"], 0.7);
  }
  for (const auto& r : orsivo_.requests()) EXPECT_EQ(r.header("Authorization"), kToken);
}

TEST_F(OrchestratorTest, CredentialLookupFailures) {
  auto orch = make();
  LogCapture log("orchestrator_service");
  // The id "n/1" is encoded as "n%2F1" in the path; a 404 here becomes "Failed to get node
  // details", which is also logged.
  orsivo_.reply_json("GET", "/tarnix-node-instance/n%2F1", {{"error", "nope"}}, 404);
  try {
    orch->fetch_primary_node_credentials("n/1");
    FAIL();
  } catch (const OrchestratorError& e) {
    EXPECT_STREQ(e.what(), "Failed to get node details");
  }
  EXPECT_NE(log.take().find("error:Error fetching node credentials: Failed to get node details"), std::string::npos);

  orsivo_.reply_json("GET", "/tarnix-node-instance/n%2F1", {{"container_host", "OpenAI"}, {"node_ref_id", "r 1"}});
  // A `node_ref_id` of "r 1" is encoded as "r%201"; the failure names the credentials step.
  orsivo_.reply_json("GET", "/node-secure-credentials/node/r%201", {{"detail", "boom"}}, 500);
  try {
    orch->fetch_primary_node_credentials("n/1");
    FAIL();
  } catch (const OrchestratorError& e) {
    EXPECT_STREQ(e.what(), "Failed to get node credentials");
  }
}

TEST_F(OrchestratorTest, ChatRunsTheAgentThroughItsTools) {
  models_.set_api_key("sk-node");
  script_node("node%2F1", {{"container_host", "OpenAI"}, {"model_name", "gpt-4o"}, {"node_ref_id", "ref-1"},
                           {"system_message", "Be brief"}, {"node_desc", "The first node"}},
              {{"openai_key", "sk-node"}});
  // Answers the node-list tool for the person set in `SetUp`.
  orsivo_.reply_json("GET", "/tarnix-node-instance/owner/person-1",
                     json::array({{{"node_instance_id", "n-2"}, {"node_name", "Helper"}, {"node_desc", "helps"},
                                   {"model_name", "gpt-4o-mini"}, {"container_host", "OpenAI"}}}));
  // Three tool calls and then a text reply are queued, so the agent makes four model requests,
  // each following a tool result.
  models_.push_tool_call("get_tarnix_node_instances", json::object());
  models_.push_tool_call("whoami", json::object());
  models_.push_tool_call("manage_conversation", {{"session_id", "sess-9"}, {"message", "  Hello there  "}});
  models_.push_text("All done");

  auto orch = make();
  std::vector<ChatMessage> messages{{"user", "earlier", std::nullopt}};
  // The passed list gains the new user message but not the reply, so "earlier" plus "What can you
  // do?" gives 2.
  EXPECT_EQ(orch->chat("node/1", "What can you do?", std::string("sess-9"), std::nullopt, &messages), "All done");

  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].role, "user");
  EXPECT_EQ(messages[1].content, "What can you do?");
  EXPECT_EQ(orch->current_node_id(), "node/1");
  EXPECT_EQ(orch->current_session_id(), "sess-9");
  EXPECT_EQ(orch->current_messages().size(), 2u);

  // What each tool handed back reached the model, in order.
  const auto sent = models_.requests();
  ASSERT_EQ(sent.size(), 4u);
  const json& last = sent.back().body["messages"];
  std::vector<std::string> tool_results;
  for (const auto& m : last)
    if (m["role"] == "tool") tool_results.push_back(m["content"].get<std::string>());
  ASSERT_EQ(tool_results.size(), 3u);
  // An absent `server_pod_id` is listed as null, and fields are renamed: `node_instance_id`
  // becomes "node_id" and `node_name` becomes "name".
  EXPECT_EQ(tool_results[0],
            R"([{"node_id": "n-2", "name": "Helper", "description": "helps", "model_name": "gpt-4o-mini", )"
            R"("server_pod_id": null}])");
  EXPECT_EQ(tool_results[1],
            R"({"model_name": "gpt-4o", "container_host": "OpenAI", "system_message": "Be brief", )"
            R"("node_desc": "The first node"})");
  // The reply echoes the message with its spaces, while the stored row below is trimmed.
  EXPECT_EQ(tool_results[2], "✅ Added message to conversation session sess-9:   Hello there  ");
  EXPECT_EQ(sent[0].body["model"], "gpt-4o");
  std::vector<std::string> tool_names;
  for (const auto& t : sent[0].body["tools"]) tool_names.push_back(t["function"]["name"]);
  // The full tool list, in the order it is offered to the model.
  EXPECT_EQ(tool_names, (std::vector<std::string>{"get_tarnix_node_instances", "whoami", "node_oracle",
                                                  "analyze_image", "list_user_storage_files", "analyze_files",
                                                  "manage_conversation"}));

  const json rows = pg_.rows("node_chat_conversation");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["node_chat_session_id"], "sess-9");
  EXPECT_EQ(rows[0]["message"], "Hello there");
  // The initiator is the configured node id, not the chatted node "node/1"; the recipient is the
  // person.
  EXPECT_EQ(rows[0]["initiator_id"], "node-1");
  EXPECT_EQ(rows[0]["recipient_id"], "person-1");
  EXPECT_NE(verbose_.str().find("whoami"), std::string::npos);
}

TEST_F(OrchestratorTest, ChatMakesASessionIdAndPassesFailuresOn) {
  script_node("node-1", {{"container_host", "OpenAI"}, {"model_name", "gpt-4o"}, {"node_ref_id", "ref-1"}},
              {{"openai_key", "sk-node"}});
  models_.push_text("fine");
  auto orch = make();
  std::vector<ChatMessage> empty;
  // An empty session id is replaced with "session_" and 8 hex digits.
  EXPECT_EQ(orch->chat("node-1", "hi", std::string(""), std::nullopt, &empty), "fine");
  // The passed list stays empty; the run keeps its messages elsewhere.
  EXPECT_TRUE(empty.empty());  // an empty list is replaced, not grown
  EXPECT_TRUE(std::regex_match(orch->current_session_id().value(), std::regex("session_[0-9a-f]{8}")))
      << *orch->current_session_id();

  // A tool failure ends the run and reaches the caller with its text.
  models_.push_tool_call("node_oracle", {{"node_id", "n-2"}, {"question", "   "}});
  try {
    orch->chat("node-1", "ask someone");
    FAIL();
  } catch (const OrchestratorError& e) {
    EXPECT_STREQ(e.what(), "question is required and cannot be empty");
  }
  for (const auto& r : orsivo_.requests()) EXPECT_EQ(r.path.find("/tarnix-node-instance/n-2"), std::string::npos);

  AutopilotConfig::set_person_id("");
  try {
    orch->chat("node-1", "hi");
    FAIL();
  } catch (const OrchestratorError& e) {
    EXPECT_STREQ(e.what(), "PERSON_ID is required - please run autopilot to set it");
  }
  try {
    // With a person id passed directly, the empty node id is what gets reported.
    orch->chat("", "hi", std::nullopt, std::string("p-1"));
    FAIL();
  } catch (const OrchestratorError& e) {
    EXPECT_STREQ(e.what(), "Node ID is required");
  }
}

TEST_F(OrchestratorTest, StreamingHandsOverTenCharacterPieces) {
  script_node("node-1", {{"container_host", "Anthropic"}, {"model_name", "claude-x"}, {"node_ref_id", "ref-1"}},
              {{"anthropic_key", "ak"}});
  // 22 characters arrive as pieces of 10, 10 and 2.
  models_.push_text("0123456789abcdefghijé!");
  auto clock = std::make_shared<test::RecordingClock>();
  auto orch = make_orchestrator_service({.base_url = orsivo_.base_url(), .verbose_out = &verbose_, .clock = clock});
  std::vector<std::string> pieces, logs;
  std::vector<ChatMessage> messages;
  orch->create_streaming_chat("node-1", "go", [&](const std::string& p) { pieces.push_back(p); }, "s-1", "p-1",
                              messages, nullptr, [&](const std::string& l) { logs.push_back(l); });
  EXPECT_EQ(pieces, (std::vector<std::string>{"0123456789", "abcdefghij", "é!"}));
  // One 0.05 s pause per piece, recorded by the injected clock instead of slept.
  EXPECT_EQ(clock->sleeps(), (std::vector<double>{0.05, 0.05, 0.05}));
  EXPECT_EQ(logs, (std::vector<std::string>{"🔄 Starting streaming conversation with message: go",
                                            "✅ Streaming completed successfully"}));
}

TEST_F(OrchestratorTest, ContextToolsBeforeAndWithoutImages) {
  auto orch = make();
  const auto tools = orchestrator_detail::make_orchestrator_tools();
  // Before any agent executor exists, both tools answer with fallback text instead of failing.
  EXPECT_EQ(tool(tools, "whoami").call(json::object()).text(), "No current node context available");
  EXPECT_EQ(tool(tools, "analyze_image").call({{"question", "what?"}}).text(),
            "I apologize, but I don't see any image in our current conversation. Please provide an image if you'd "
            "like me to analyze one.");

  script_node("node-1", {{"container_host", "OpenAI"}, {"model_name", "gpt-4o"}, {"node_ref_id", "ref-1"}},
              {{"openai_key", "sk"}});
  std::vector<ChatMessage> messages{{"user", "look", std::string("aW1hZ2U=")}};
  // After a run whose message carries an image, `analyze_image` points to `node_oracle` instead.
  orch->create_agent_executor("node-1", "s-1", "p-1", messages);
  EXPECT_EQ(tool(tools, "analyze_image").call({{"question", "what?"}}).text(),
            "Image analysis requested for: what?. Please use node_oracle with a vision-capable model for detailed "
            "image analysis.");
}

TEST_F(OrchestratorTest, ManageConversationAnswers) {
  make();
  const auto tools = orchestrator_detail::make_orchestrator_tools();
  const llm::Tool& manage = tool(tools, "manage_conversation");
  // 100 characters are echoed whole, while 101 keep the first 100 followed by "...".
  const std::string hundred(100, 'a');
  std::string accented;
  // 101 two-byte "é" characters; `substr(0, 200)` takes 200 bytes, that is 100 characters, so the
  // cut counts characters, not bytes.
  for (int i = 0; i < 101; ++i) accented += "é";
  const struct {
    std::string session;
    std::string message;
    std::string answer;
  } cases[] = {
      {"s-1", hundred, "✅ Added message to conversation session s-1: " + hundred},
      {"s-1", hundred + "b", "✅ Added message to conversation session s-1: " + hundred + "..."},
      {"s-1", accented, "✅ Added message to conversation session s-1: " + accented.substr(0, 200) + "..."},
      {"", "text", "Error: No session ID provided. This tool requires a valid chat session ID from the task context."},
      {"s-1", " \n\t ", "Error: Message content cannot be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto out = manage.call({{"session_id", c.session}, {"message", c.message}});
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out.text(), c.answer);
  }
  // Only the three accepted messages were stored.
  EXPECT_EQ(pg_.rows("node_chat_conversation").size(), 3u);

  pg_.fail("POST", "node_chat_conversation");
  EXPECT_EQ(manage.call({{"session_id", "s-2"}, {"message", "x"}}).text(),
            "❌ Failed to add message to conversation session s-2");
  // Changed after `make()`, yet the next call sees it, so the Supabase setting is read at call
  // time.
  env_.set("SUPABASE_URL", "");
  EXPECT_EQ(manage.call({{"session_id", "s-2"}, {"message", "x"}}).text(),
            "Error: Supabase service is not available or not configured");
}

TEST_F(OrchestratorTest, StorageFilesAndFileAnalysisUseThePersonsKey) {
  make();
  // The person's own key, not a node's, is used for listing and analysing storage files.
  orsivo_.reply_json("GET", "/node-secure-credentials/person/person-1", {{"openai_key", "sk-person"}}, 403);
  models_.set_api_key("sk-person");
  models_.set_files(json::array({{{"id", "file-1"}, {"object", "file"}, {"bytes", 12}, {"created_at", 1700000000},
                                  {"filename", "a.pdf"}, {"purpose", "assistants"}, {"status", "processed"}}}));
  models_.push_text("Both files say hello");
  const auto tools = orchestrator_detail::make_orchestrator_tools();
  const auto listed = tool(tools, "list_user_storage_files").call(json::object());
  ASSERT_TRUE(listed.ok()) << listed.error();
  // Only some file fields are passed on; "object" is dropped.
  EXPECT_EQ(listed.text(), R"([{"id": "file-1", "filename": "a.pdf", "bytes": 12, "created_at": 1700000000, )"
                           R"("purpose": "assistants", "status": "processed"}])");
  const auto analysed = tool(tools, "analyze_files").call({{"file_list", {"file-1", "file-2"}}, {"prompt", "Sum up"}});
  ASSERT_TRUE(analysed.ok()) << analysed.error();
  EXPECT_EQ(analysed.text(), "Both files say hello");
  const json body = models_.requests().back().body;
  // File analysis always uses "o3" at temperature 1.0, with each file id as a file part followed
  // by the prompt as a text part.
  EXPECT_EQ(body["model"], "o3");
  EXPECT_EQ(body["temperature"], 1.0);
  EXPECT_EQ(body["messages"][0]["content"],
            json::parse(R"([{"type": "file", "file": {"file_id": "file-1"}}, )"
                        R"({"type": "file", "file": {"file_id": "file-2"}}, {"type": "text", "text": "Sum up"}])"));

  orsivo_.reply_json("GET", "/node-secure-credentials/person/person-1", {{"detail", "unknown"}}, 404);
  const auto failed = tool(tools, "list_user_storage_files").call(json::object());
  EXPECT_FALSE(failed.ok());
  // The failure text must not contain the key.
  EXPECT_EQ(failed.error().find("sk-"), std::string::npos);
}

}  // namespace
}  // namespace vantrel
