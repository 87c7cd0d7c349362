/*
 * Tests the node HTTP API over real requests to an ephemeral port. NodeApiFixture builds a
 * PrimaryNode on a fake model server and a NodeService whose browser runner blocks until release()
 * sets go. It registers the node routes with a note writer that records each note under the
 * fixture mutex and signals noted. Routes and tests share the RecentRequests ring. TearDown
 * releases the browser runner before waiting on background work, since a runner still blocked
 * would keep wait_all waiting.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "core/environment.hpp"
#include "llm/model_config.hpp"
#include "server/routes_node.hpp"
#include "support/fake_model_server.hpp"

namespace vantrel {
namespace {

// Holds one call to the note writer: the ids in the JSON form the routes passed, plus the note
// text.
struct Note {
  json event_id, task_id, person_id;
  std::string text;
};

// The node API on an ephemeral port, with a scripted model, a browser node that waits for the
// test's go-ahead, and a note writer that records.
class NodeApiFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    models.set_api_key("sk-test");
    models.set_fallback(test::ScriptedReply::answer("model answer"));
    llm::ModelConfig config{.provider = "openai", .model = "gpt-4o", .temperature = 0.7, .api_key = "sk-test",
                            .base_url = models.openai_base_url()};
    NodeRunners runners;
    // Waits until go is set, so a test can see an extended request answered while its browser work
    // is still unfinished.
    runners.browser = [this](const std::string& task, const std::optional<std::string>&) {
      std::unique_lock lock(mutex);
      released.wait(lock, [this] { return go; });
      return NodeResult{json("browsed " + task), ""};
    };
    runners.mcp = [](const std::string&) { return NodeResult{json("mcp"), ""}; };
    runners.claude_code = [](const std::string&, const std::string&) { return NodeResult{json("code"), ""}; };
    primary = std::make_unique<PrimaryNode>(llm::make_chat_model(config).model, runners);
    service = std::make_unique<NodeService>(ring, primary.get(), runners);
    WebSettings settings;
    settings.resource_dir = VANTREL_SOURCE_RESOURCES;
    app = std::make_unique<WebApp>(settings);
    register_node_routes(*app, {ring, *primary, *service,
                                [this](const json& e, const std::string& text, const json& t, const json& p) {
                                  std::lock_guard lock(mutex);
                                  notes.push_back({e, t, p, text});
                                  noted.notify_all();
                                  return true;
                                }});
    std::string error;
    port = app->server().bind_any("127.0.0.1", error);
    server_thread = std::thread([this] { app->server().serve(); });
  }
  void TearDown() override {
    // Release comes first: a browser task still blocked would keep wait_all from returning, and
    // stopping the server then would hang.
    release();
    app->background().wait_all();
    app->server().stop();
    server_thread.join();
  }
  // Sets go under the mutex before notifying, so a runner checking the predicate cannot miss the
  // change.
  void release() {
    std::lock_guard lock(mutex);
    go = true;
    released.notify_all();
  }
  httplib::Result post(const std::string& path, const std::string& body,
                       const std::string& type = "application/json") {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(10);
    return client.Post(path.c_str(), body, type.c_str());
  }
  // Parses the reply body as JSON and is used only on routes that answer with JSON.
  json get(const std::string& path) {
    httplib::Client client("127.0.0.1", port);
    return json::parse(client.Get(path.c_str())->body);
  }

  test::FakeModelServer models;
  // The routes and NodeService record requests here; tests read it through the recent-requests
  // route and size().
  RecentRequests ring;
  std::unique_ptr<PrimaryNode> primary;
  std::unique_ptr<NodeService> service;
  std::unique_ptr<WebApp> app;
  int port = 0;
  std::thread server_thread;
  std::mutex mutex;
  std::condition_variable released, noted;
  // Guarded by mutex, together with notes.
  bool go = false;
  std::vector<Note> notes;
};

// Missing fields get 400. A wrong content type, unparsable JSON or wrong field types get 500, with
// the message prefix followed by the error text. Every body has status "error".
TEST_F(NodeApiFixture, RequestChecksAndErrorAnswers) {
  struct Case {
    const char* path;
    const char* body;
    const char* type;
    int status;
    const char* message_prefix;
  };
  const Case cases[] = {
      {"/api/node/process", "{}", "application/json", 400, "No request data provided"},
      {"/api/node/process", "null", "application/json", 400, "No request data provided"},
      {"/api/node/process", "", "application/json", 400, "No request data provided"},
      {"/api/node/process", "{\"user_prompt\": \"hi\"}", "text/plain", 500, "Error processing request: "},
      {"/api/node/process", "{broken", "application/json", 500, "Error processing request: "},
      {"/api/node/register", "{\"model_name\": \"x\"}", "application/json", 400, "Node ID is required"},
      {"/api/node/register", "{\"node_id\": \"n\", \"temperature\": \"hot\"}", "application/json", 500, "Error registering node: "},
      {"/api/node/use_node", "{\"node_referenced_id\": \"n\"}", "application/json", 400, "Node ID and prompt are required"},
      {"/api/node/use_node", "{}", "text/plain", 500, "Error using node: "},
      {"/api/node/use_node/extended", "{\"prompt\": \"p\"}", "application/json", 400, "Node ID and prompt are required"},
      {"/api/node/use_node/extended", "[", "application/json", 500, "Error initiating extended node service call: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body + " " + c.type);
    auto res = post(c.path, c.body, c.type);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    json body = json::parse(res->body);
    EXPECT_EQ(body["status"], "error");
    // rfind(prefix, 0) == 0 is a starts-with test.
    EXPECT_EQ(body["message"].get<std::string>().rfind(c.message_prefix, 0), 0u) << body["message"];
  }
  // None of these refused requests adds a record to the ring.
  EXPECT_EQ(ring.size(), 0u);
}

// An empty prompt is answered 200 with an error body, unlike the 400 cases, and it does leave a
// ring record as a failed default-node request.
TEST_F(NodeApiFixture, ProcessRegisterAndRing) {
  auto empty_prompt = post("/api/node/process", R"({"user_prompt": ""})");
  EXPECT_EQ(empty_prompt->status, 200);
  EXPECT_EQ(json::parse(empty_prompt->body), (json{{"status", "error"}, {"message", "User prompt is required"}}));
  auto records = get("/api/node/recent-requests")["requests"];
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["node_id"], "default");
  EXPECT_EQ(records[0]["status"], "error");
  EXPECT_EQ(records[0]["request_type"], "Text Generation");

  // The register route takes its key (and here the fake's address) from the environment.
  environment().set("OPENAI_API_KEY", "sk-test");
  environment().set("OPENAI_BASE_URL", models.openai_base_url());
  EXPECT_EQ(post("/api/node/register", R"({"node_id": "mine"})")->status, 200);
  environment().unset("OPENAI_BASE_URL");
  EXPECT_EQ(get("/api/node/status")["nodes"], json::array({"default", "mine"}));
  auto answered = json::parse(post("/api/node/use_node", R"({"node_referenced_id": "mine", "prompt": "hi"})")->body);
  EXPECT_EQ(answered["node_id"], "mine");
  // A node registered with only an id uses gpt-3.5-turbo at temperature 0.7, as the fake's last
  // request shows.
  EXPECT_EQ(models.requests().back().body["model"], "gpt-3.5-turbo");
  EXPECT_EQ(models.requests().back().body["temperature"], 0.7);

  for (int i = 0; i < 150; ++i) post("/api/node/use_node", R"({"node_referenced_id": ")" + std::string(NodeService::MCP_NODE_ID) + R"(", "prompt": "p"})");
  records = get("/api/node/recent-requests")["requests"];
  // After 152 recorded requests, the ring holds 100.
  EXPECT_EQ(records.size(), 100u);
  EXPECT_EQ(records.back()["request_type"], "MCP Task");
}

// The extended call answers 202 at once while the browser runner is still blocked; its notes are
// written later by background work.
TEST_F(NodeApiFixture, ExtendedAnswersAtOnceThenWritesNotes) {
  const std::string browser = NodeService::BROWSER_NODE_ID;
  auto res = post("/api/node/use_node/extended",
                  R"({"node_referenced_id": ")" + browser + R"(", "prompt": "look", "person_id": "p1", "task_id": "7", "event_id": 12.9})");
  ASSERT_EQ(res->status, 202);  // while the browser node is still blocked
  json body = json::parse(res->body);
  EXPECT_EQ(body["message"], kExtendedAcceptedMessage);
  EXPECT_EQ(body["task_id"], "7");
  // The reply echoes event_id as sent, 12.9. The result note below gets 12, and task_id "7"
  // arrives there as the number 7.
  EXPECT_EQ(body["event_id"], 12.9);

  // No event: only the in-progress note. Event id that is not a whole number: no result note.
  post("/api/node/use_node/extended", R"({"node_referenced_id": "m", "prompt": "q"})");
  post("/api/node/use_node/extended", R"({"node_referenced_id": "m", "prompt": "q", "event_id": "abc"})");
  release();
  // Waiting after the release ensures every background note is written before the list is read.
  app->background().wait_all();

  std::lock_guard lock(mutex);
  // Three in-progress notes, one per request, plus the single result note from the browser
  // request.
  ASSERT_EQ(notes.size(), 4u);
  auto in_progress = std::count_if(notes.begin(), notes.end(), [](const Note& n) {
    return n.text.rfind("Task ", 0) == 0 && n.text.find(" in progress. Node agent is still processing") != std::string::npos;
  });
  EXPECT_EQ(in_progress, 3);
  auto result = std::find_if(notes.begin(), notes.end(), [](const Note& n) { return n.text == "browsed look"; });
  ASSERT_NE(result, notes.end());
  EXPECT_EQ(result->event_id, 12);
  EXPECT_EQ(result->task_id, 7);
  EXPECT_EQ(result->person_id, "p1");
  EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [](const Note& n) {
    // With no event id, the text reads "Task None" and the note's event_id is null.
    return n.text.rfind("Task None in progress.", 0) == 0 && n.event_id.is_null();
  }));
}

}  // namespace
}  // namespace vantrel
