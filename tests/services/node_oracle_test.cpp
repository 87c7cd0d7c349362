/*
 * Exercises the node oracle in its two routes against a fake Orsivo service (`FakeOrsivo`). The
 * fixture sets the token and person id and builds an orchestrator aimed at the fake. Each test
 * scripts replies, calls `handle_request` through `ask`, and then checks the recorded requests,
 * the returned text or the thrown `OrchestratorError`. With no usable pod id the oracle posts
 * straight to one sessions path. With a pod id it looks up the pod list and the node record, then
 * calls a spawned server, which records its notes in a fake PostgREST. `start_run` must come
 * before `ask` for a session id or image to be carried.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "config/autopilot_config.hpp"
#include "core/environment.hpp"
#include "core/process.hpp"
#include "services/autopilot_node_oracle_service.hpp"
#include "services/orchestrator_internal.hpp"
#include "support/fake_model_server.hpp"
#include "support/fake_orsivo.hpp"
#include "support/fake_postgrest.hpp"
#include "support/log_capture.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace vantrel {
namespace {

using test::FakeOrsivo;
using test::LogCapture;

// Sent verbatim as the Authorization header; one test also checks that it never shows up in the
// log.
constexpr const char* kToken = "orsivo-token-77";
// The only path the direct route posts to; `requests_to` filters on it by exact match.
constexpr const char* kDirectPath = "/node-oracle/tarnix-node-instance/sessions";

class NodeOracleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment is process-wide, so the earlier value is kept for `TearDown` to put back.
    saved_token_ = environment().get("ORSIVO_TOKEN");
    environment().set("ORSIVO_TOKEN", kToken);
    AutopilotConfig::set_person_id("person-1");
    // Built after the token is set, since construction fails without one.
    orch_ = make_orchestrator_service({.base_url = orsivo_.base_url(), .verbose_out = &verbose_});
  }
  void TearDown() override {
    // Restores the saved token if there was one, otherwise removes the variable again.
    saved_token_ ? (void)environment().set("ORSIVO_TOKEN", *saved_token_) : environment().unset("ORSIVO_TOKEN");
    AutopilotConfig::set_person_id("");
  }
  // Gives the orchestrator a current session and messages, as an agent run does.
  void start_run(std::vector<ChatMessage> messages) {
    // `create_agent_executor` looks up the node "self" and then its credentials through
    // `node_ref_id`, so both replies are scripted first; the run sets the session id "sess-5" and
    // the message list that the oracle reads.
    orsivo_.reply_json("GET", "/tarnix-node-instance/self",
                       {{"container_host", "OpenAI"}, {"model_name", "m"}, {"node_ref_id", "ref-self"}});
    orsivo_.reply_json("GET", "/node-secure-credentials/node/ref-self", {{"openai_key", "sk"}});
    orch_->create_agent_executor("self", "sess-5", "person-1", messages);  // the model is not called
  }
  // Exact path match, so "/node-server-pod/" finds only pod-list look-ups.
  std::vector<test::FakeOrsivoRequest> requests_to(const std::string& path) {
    std::vector<test::FakeOrsivoRequest> out;
    for (auto& r : orsivo_.requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
  // A new service is wrapped around the shared orchestrator on each call; the node id and prompt
  // are fixed so request bodies can be compared as text.
  std::string ask(const std::optional<std::string>& pod, const std::optional<std::string>& task = std::nullopt,
                  const std::optional<std::string>& event = std::nullopt) {
    return AutopilotNodeOracleService(orch_).handle_request("node-7", "What is up?", pod, task, event);
  }

  std::optional<std::string> saved_token_;
  FakeOrsivo orsivo_;
  // Receives the orchestrator's verbose output.
  std::ostringstream verbose_;
  std::shared_ptr<OrchestratorService> orch_;
};

TEST_F(NodeOracleTest, DirectRouteWhenNoPodIsNamed) {
  orsivo_.reply_json("POST", kDirectPath, {{"answer", "forty-two"}, {"n", 1}});
  // Absent, empty and the literal text "null" all count as no pod.
  for (const std::optional<std::string>& pod :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("null")}) {
    EXPECT_EQ(ask(pod), R"({"answer": "forty-two", "n": 1})");
  }
  const auto sent = requests_to(kDirectPath);
  ASSERT_EQ(sent.size(), 3u);
  // The session id is null because no run has been started; the key order is fixed.
  EXPECT_EQ(sent[0].body, R"({"node_chat_session_id": null, "tarnix_node_instance_id": "node-7", )"
                          R"("prompt": "What is up?"})");
  EXPECT_EQ(sent[0].header("Authorization"), kToken);
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  // The direct route never asks for the pod list.
  EXPECT_TRUE(requests_to("/node-server-pod/").empty());

  // Blanks route directly too, but still count as a named pod when the reply is read.
  orsivo_.reply_json("POST", kDirectPath, {{"result", "unwrapped"}});
  // "  " still takes the direct route, but the reply's "result" field is unwrapped; with no pod at
  // all the same reply comes back as the whole JSON.
  EXPECT_EQ(ask(std::string("  ")), "unwrapped");
  EXPECT_EQ(ask(std::nullopt), R"({"result": "unwrapped"})");
  // A JSON text answer comes back without quotes.
  orsivo_.reply("POST", kDirectPath, {200, R"("plain answer")"});
  EXPECT_EQ(ask(std::nullopt), "plain answer");
}

TEST_F(NodeOracleTest, DirectRouteCarriesTheSessionAndTheLastImage) {
  LogCapture log("autopilot_node_oracle_service");
  orsivo_.reply_json("POST", kDirectPath, {{"ok", true}});
  // Only the last message's image is sent: the first run ends on "aW1n", so it is included; the
  // second run ends on a message with no image, so nothing is sent even though an earlier message
  // had one.
  start_run({{"user", "first", std::string("b2xk")}, {"user", "see this", std::string("aW1n")}});
  ask(std::nullopt);
  start_run({{"user", "see this", std::string("aW1n")}, {"user", "no image", std::nullopt}});
  ask(std::nullopt);
  const auto sent = requests_to(kDirectPath);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(json::parse(sent[0].body),
            json::parse(R"({"node_chat_session_id": "sess-5", "tarnix_node_instance_id": "node-7",
                            "prompt": "What is up?", "base64_image": "aW1n"})"));
  EXPECT_FALSE(json::parse(sent[1].body).contains("base64_image"));
  EXPECT_NE(log.text().find("info:Including image in node_oracle request"), std::string::npos);
}

TEST_F(NodeOracleTest, FailedRepliesAreRuntimeFailures) {
  LogCapture log("autopilot_node_oracle_service");
  // A non-2xx status becomes a runtime error whose text embeds the status and body, and the same
  // text is logged.
  orsivo_.reply("POST", kDirectPath, {500, R"({"detail": "node crashed"})"});
  try {
    ask(std::nullopt);
    FAIL();
  } catch (const OrchestratorError& e) {
    EXPECT_EQ(e.kind(), OrchestratorError::Kind::runtime);
    EXPECT_STREQ(e.what(),
                 R"(Failed to get response from NODE_ORACLE: API request failed with status 500: {"detail": "node crashed"})");
  }
  EXPECT_NE(log.text().find(R"(error:API request failed with status 500: {"detail": "node crashed"})"),
            std::string::npos);

  // A 200 reply that is not JSON still fails, with the parse error behind the prefix.
  orsivo_.reply("POST", kDirectPath, {200, "<html>busy</html>", "text/html"});
  try {
    ask(std::nullopt);
    FAIL();
  } catch (const OrchestratorError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Invalid JSON response: ", 0), 0u) << e.what();
  }
}

TEST_F(NodeOracleTest, PodLookupFailures) {
  // The list holds only pod-1, so asking for pod-9 is a validation error rather than a runtime
  // one.
  orsivo_.reply_json("GET", "/node-server-pod/", json::array({{{"pod_id", "pod-1"}, {"pod_url", "http://127.0.0.1:9"}}}));
  orsivo_.reply_json("GET", "/tarnix-node-instance/node-7", {{"node_ref_id", "ref-7"}});
  try {
    ask(std::string("pod-9"));
    FAIL();
  } catch (const OrchestratorError& e) {
    EXPECT_EQ(e.kind(), OrchestratorError::Kind::validation);
    EXPECT_STREQ(e.what(), "No pod found with ID pod-9");
  }
  EXPECT_EQ(requests_to("/tarnix-node-instance/node-7").size(), 1u);  // both look-ups ran

  // When both fail, the pod list's failure is the one reported.
  orsivo_.reply_json("GET", "/node-server-pod/", {{"detail", "down"}}, 503);
  orsivo_.reply_json("GET", "/tarnix-node-instance/node-7", {{"detail", "missing"}}, 404);
  try {
    ask(std::string("pod-1"));
    FAIL();
  } catch (const OrchestratorError& e) {
    EXPECT_STREQ(e.what(), "Failed to fetch pod information: 503");
  }
  // Once the pod list succeeds, the node look-up's 404 is what surfaces.
  orsivo_.reply_json("GET", "/node-server-pod/", json::array({{{"pod_id", "pod-1"}, {"pod_url", "http://x"}}}));
  try {
    ask(std::string("pod-1"));
    FAIL();
  } catch (const OrchestratorError& e) {
    EXPECT_STREQ(e.what(), "Failed to fetch node details: 404");
  }
}

TEST_F(NodeOracleTest, ToolSortsFailuresForTheLog) {
  LogCapture log("orchestrator_service");
  const auto tools = orchestrator_detail::make_orchestrator_tools();
  // The tool list's third entry is the oracle; the name check guards that position.
  const llm::Tool& oracle = tools[2];
  ASSERT_EQ(oracle.name, "node_oracle");

  // Here the pod id comes from the node record's `server_pod_id`, not from the call, and the empty
  // pod list makes it a validation failure.
  orsivo_.reply_json("GET", "/tarnix-node-instance/node-7", {{"node_ref_id", "ref-7"}, {"server_pod_id", "pod-9"}});
  orsivo_.reply_json("GET", "/node-server-pod/", json::array());
  // The tool returns failures as error text and logs the error kind, rather than throwing.
  auto out = oracle.call({{"node_id", "node-7"}, {"question", "Hi"}});
  EXPECT_EQ(out.error(), "No pod found with ID pod-9");
  EXPECT_NE(log.take().find("error:NODE_ORACLE Validation Error: No pod found with ID pod-9"), std::string::npos);

  orsivo_.reply_json("GET", "/tarnix-node-instance/node-7", {{"detail", "gone"}}, 404);
  out = oracle.call({{"node_id", "node-7"}, {"question", "Hi"}});
  EXPECT_EQ(out.error(), "Failed to get node details");
  EXPECT_NE(log.take().find("error:NODE_ORACLE Runtime Error: Failed to get node details"), std::string::npos);

  // No answer at all (nothing listens) is an unexpected failure.
  orch_ = make_orchestrator_service({.base_url = "http://127.0.0.1:9", .verbose_out = &verbose_});
  out = oracle.call({{"node_id", "node-7"}, {"question", "Hi"}});
  EXPECT_EQ(out.error().rfind("Unexpected error in node_oracle: ", 0), 0u) << out.error();
  const std::string text = log.take();
  EXPECT_NE(text.find("info:Calling node_oracle with node_id: node-7, question: Hi..."), std::string::npos);
  EXPECT_NE(text.find("error:NODE_ORACLE Unexpected Error: "), std::string::npos);
  // The logged text must not contain the token.
  EXPECT_EQ(text.find(kToken), std::string::npos);
}

// The pod route against a real server: the oracle returns the 202 acknowledgement, and the
// server then writes its notes.
TEST_F(NodeOracleTest, PodRouteReachesOurServersExtendedCall) {
  // Serves the spawned server's model calls; `pg` receives the notes it writes.
  test::FakeModelServer models;
  test::FakePostgrest pg;
  models.set_fallback(test::ScriptedReply::answer("Pod answer"));
  test::TempDir cwd;
  // The server runs in this temporary directory and reads its key from the .env file found there.
  cwd.write(".env", "OPENAI_API_KEY=sk-pod\n");
  const int port = test::free_port();
  ChildProcess server({{test::built_program("vantrel-server").string(), "--port", std::to_string(port), "--no-debug"},
                       cwd.path(),
                       {{"OPENAI_BASE_URL", models.openai_base_url()},
                        {"OPENAI_API_KEY", "sk-pod"},
                        {"SUPABASE_URL", pg.url()},
                        {"SUPABASE_ANON_KEY", "anon"}}});
  ASSERT_FALSE(server.start_error().has_value()) << *server.start_error();
  // The server must answer its status check before any pod call is made.
  ASSERT_TRUE(test::wait_for_status(port, 20)) << server.stderr_tail();

  // pod-0 points at a port with no listener; only pod-7 is asked for, so the pod is picked by id,
  // not by position.
  orsivo_.reply_json("GET", "/node-server-pod/",
                     json::array({{{"pod_id", "pod-0"}, {"pod_url", "http://127.0.0.1:9"}},
                                  {{"pod_id", "pod-7"}, {"pod_url", "http://127.0.0.1:" + std::to_string(port)}}}));
  orsivo_.reply_json("GET", "/tarnix-node-instance/node-7", {{"node_ref_id", "ref-7"}});
  start_run({{"user", "with image", std::string("aW1n")}});

  // The task and event ids go in as text; the acknowledgement echoes them back, along with the
  // node's `node_ref_id` "ref-7" in place of "node-7".
  const std::string ack = ask(std::string("pod-7"), std::string("12"), std::string("34"));
  EXPECT_EQ(json::parse(ack),
            json::parse(R"({"status": "success", "message": "\n        Your request has been sent to the node agent.\n)"
                        R"(        A note will be created once the node agent has completed the task. \n)"
                        R"(        This note will contain the results and status of the task.\n        ",)"
                        R"( "node_id": "ref-7", "person_id": "person-1", "task_id": "12", "event_id": "34"})"));

  // Notes are written after the acknowledgement returns, so the test polls every 50 ms for up to
  // 30 s until two rows exist.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (pg.rows("node_note").size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const json notes = pg.rows("node_note");
  ASSERT_EQ(notes.size(), 2u) << server.stderr_tail();
  // The first note marks the task as in progress; the second holds the model's answer, with the
  // task and event ids stored as numbers.
  EXPECT_EQ(notes[0]["note"],
            "Task 12 in progress. Node agent is still processing your request. A new note with the results will be "
            "created once the task is completed.");
  EXPECT_EQ(notes[1]["note"], "Pod answer");
  EXPECT_EQ(notes[1]["event_id"], 34);
  EXPECT_EQ(notes[1]["task_id"], 12);
  EXPECT_EQ(notes[1]["person_id"], "person-1");
  // The prompt reached the node; the image stayed behind.
  ASSERT_GE(models.request_count(), 1u);
  EXPECT_NE(models.requests()[0].raw_body.find("What is up?"), std::string::npos);
  // The run's image "aW1n" is not passed on to the node's model.
  EXPECT_EQ(models.requests()[0].raw_body.find("aW1n"), std::string::npos);
  server.terminate(10);
}

}  // namespace
}  // namespace vantrel
