/*
 * Tests PrimaryNode, NodeService and RecentRequests against a scripted model server, with node
 * runners that record each call in a shared Calls log instead of doing any work. The PrimaryNode
 * test covers the registry, refusal of a missing prompt, falling back to the default node, routing
 * a model tool call to a runner, what the request body carries, and how a failed model call is
 * reported. The NodeService test dispatches by identifier to the runners or to the primary node
 * and then checks the records written to the RecentRequests ring. The last test checks that the
 * ring keeps only the newest hundred entries.
 */
#include <gtest/gtest.h>

#include "core/environment.hpp"
#include "llm/model_config.hpp"
#include "nodes/node_service.hpp"
#include "nodes/primary_node.hpp"
#include "support/fake_model_server.hpp"

namespace vantrel {
namespace {

// Points the chat model at the scripted server, so each request is counted there and answered from
// its queue; the key must match the one each test sets on the server.
std::shared_ptr<llm::ChatModel> fake_openai(const test::FakeModelServer& server, const std::string& model = "gpt-4o") {
  llm::ModelConfig config;
  config.provider = "openai";
  config.model = model;
  config.temperature = 0.7;
  config.api_key = "sk-test";
  config.base_url = server.openai_base_url();
  return llm::make_chat_model(config).model;
}

// Shared by reference with every runner lambda, so it must outlive the runners built from it.
struct Calls {
  std::vector<std::string> seen;
};

// Each runner appends "kind:arguments" to calls.seen and returns a fixed NodeResult;
// browser_answer lets a test choose how long the browser result is.
NodeRunners recording_runners(Calls& calls, std::string browser_answer = "browsed") {
  NodeRunners r;
  // A missing person is logged as "-", so "browser:find it:person-1" shows the person was passed
  // through.
  r.browser = [&calls, browser_answer](const std::string& task, const std::optional<std::string>& person) {
    calls.seen.push_back("browser:" + task + ":" + person.value_or("-"));
    return NodeResult{json(browser_answer), ""};
  };
  r.mcp = [&calls](const std::string& task) {
    calls.seen.push_back("mcp:" + task);
    // The NodeService test expects a result of "listed", so the second field, not the content
    // array, is what gets reported.
    return NodeResult{json::array({{{"type", "text"}, {"text", "listed"}}}), "listed"};
  };
  r.claude_code = [&calls](const std::string& prompt, const std::string& repo) {
    calls.seen.push_back("claude:" + prompt + ":" + repo);
    return NodeResult{json::object({{"content", "analysed"}}), ""};
  };
  return r;
}

TEST(PrimaryNode, RegistryAndRequestsFollowTheRules) {
  test::FakeModelServer server;
  server.set_api_key("sk-test");
  Calls calls;
  PrimaryNode node(fake_openai(server), recording_runners(calls));

  EXPECT_EQ(node.get_status()["nodes"], json::array({"default"}));
  auto missing = node.process_request(json::object());
  EXPECT_EQ(missing, (json{{"status", "error"}, {"message", "User prompt is required"}}));
  // The missing prompt is refused before any model call, which is why the server has seen no
  // request.
  EXPECT_EQ(server.request_count(), 0u);

  // An unknown identifier is answered by default, after a tool call reached the Claude Code node.
  server.push_tool_call("claude_code", {{"prompt", "explain"}, {"repo", "/src"}});
  server.push_text("All done");
  std::string long_prompt(150, 'x');
  // "nope" is not registered, so the default node answers, and max_tokens from parameters is
  // copied into the request body.
  auto result = node.process_request({{"node_id", "nope"}, {"user_prompt", long_prompt}, {"parameters", {{"max_tokens", 5}}}});
  EXPECT_EQ(result["status"], "success");
  EXPECT_EQ(result["node_id"], "default");
  EXPECT_EQ(result["response"], "All done");
  // The queued tool call reaches the claude_code runner exactly once, and the text reply queued
  // after it becomes the response.
  EXPECT_EQ(calls.seen, std::vector<std::string>{"claude:explain:/src"});
  auto first = server.requests().front().body;
  EXPECT_EQ(first["max_tokens"], 5);
  EXPECT_NE(first.dump().find(long_prompt), std::string::npos);  // cut only in the log
  ASSERT_EQ(first["tools"].size(), 3u);
  EXPECT_EQ(first["tools"][0]["function"]["name"], "browser_use");
  EXPECT_EQ(first["tools"][2]["function"]["name"], "claude_code");

  EXPECT_EQ(node.register_node("extra", fake_openai(server, "gpt-3.5-turbo"))["message"], "Node extra registered successfully");
  EXPECT_EQ(node.get_status()["nodes"], json::array({"default", "extra"}));
  auto refused = json{{"status", "error"}, {"message", "Node not found or cannot unregister default node"}};
  // Removing the default node and removing an unknown node give the same refusal.
  EXPECT_EQ(node.unregister_node("default"), refused);
  EXPECT_EQ(node.unregister_node("never"), refused);
  EXPECT_EQ(node.unregister_node("extra")["status"], "success");

  // A failing model call becomes the error record.
  server.push(test::ScriptedReply::error(400, "bad request"));
  auto failed = node.process_request({{"user_prompt", "hi"}});
  EXPECT_EQ(failed["status"], "error");
  EXPECT_EQ(failed["message"].get<std::string>().rfind("Error processing request: ", 0), 0u);
}

TEST(NodeService, DispatchesByIdentifierAndRecordsEachCall) {
  test::FakeModelServer server;
  server.set_api_key("sk-test");
  server.set_fallback(test::ScriptedReply::answer("primary says hi"));
  Calls calls;
  RecentRequests ring;
  PrimaryNode primary(fake_openai(server), recording_runners(calls));
  std::string long_answer(501, 'b');
  NodeService service(ring, &primary, recording_runners(calls, long_answer));

  // The caller gets the full 501 characters, and unlike the MCP answer the browser answer has no
  // node_id key.
  auto browser = service.use_node(NodeService::BROWSER_NODE_ID, "find it", std::string("person-1"));
  EXPECT_EQ(browser["result"], long_answer);
  EXPECT_FALSE(browser.contains("node_id"));
  EXPECT_EQ(calls.seen.back(), "browser:find it:person-1");

  EXPECT_EQ(service.use_node(NodeService::MCP_NODE_ID, "list", std::nullopt),
            (json{{"status", "success"}, {"node_id", NodeService::MCP_NODE_ID}, {"result", "listed"}}));
  EXPECT_EQ(service.use_node(NodeService::CLAUDE_CODE_NODE_ID, "why", std::nullopt)["result"], "analysed");
  // No repo is passed, so the claude_code runner receives ".".
  EXPECT_EQ(calls.seen.back(), "claude:why:.");

  std::string upper = NodeService::MCP_NODE_ID;
  for (auto& c : upper) c = std::toupper(static_cast<unsigned char>(c));
  // The upper-cased MCP identifier is not matched, so the request falls through to the primary
  // node.
  auto fallback = service.use_node(upper, "hello", std::nullopt);
  EXPECT_EQ(fallback["response"], "primary says hi");
  EXPECT_EQ(service.use_node("x", "", std::nullopt)["message"], "User prompt is required");

  // A prompt of 42 is not a string; the failure is answered with status error and the identifier
  // it was sent to.
  auto failure = service.use_node("x", 42, std::nullopt);
  EXPECT_EQ(failure["status"], "error");
  EXPECT_EQ(failure["node_id"], "x");

  json records = ring.snapshot();
  // Six records, one per use_node call: browser, MCP, claude_code, the primary fallback, the
  // primary refusal and the failed call.
  ASSERT_EQ(records.size(), 6u);
  // 501 characters are cut to 500 and marked with "...".
  EXPECT_EQ(records[0]["result"], std::string(500, 'b') + "...");
  std::vector<std::string> keys;
  for (auto it = records[0].begin(); it != records[0].end(); ++it) keys.push_back(it.key());
  // The browser record has no request_type key, and its keys come out in this insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "node_id", "prompt", "result"}));
  EXPECT_EQ(records[1]["request_type"], "MCP Task");
  EXPECT_EQ(records[2]["request_type"], "Claude Code Task");
  EXPECT_EQ(records[3]["request_type"], "Primary Node");
  EXPECT_EQ(records[4]["status"], "error");
  EXPECT_EQ(records[4]["request_type"], "Primary Node");
  EXPECT_EQ(records[5]["request_type"], "Error");

  NodeService exact(ring, &primary, recording_runners(calls, std::string(500, 'c')));
  exact.use_node(NodeService::BROWSER_NODE_ID, "p", std::nullopt);
  // A result of exactly 500 characters is stored unchanged, without "...".
  EXPECT_EQ(ring.snapshot().back()["result"], std::string(500, 'c'));
}

// Three threads append 150 entries at the same time; only the size is checked, since the
// interleaving is not predictable.
TEST(RecentRequests, KeepsTheNewestHundredOldestFirst) {
  RecentRequests ring;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&ring, t] {
      for (int i = 0; i < 50; ++i) ring.append({{"n", t * 50 + i}});
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ring.size(), 100u);
  RecentRequests ordered;
  // Of 150 appends in order, the first 50 are dropped and the snapshot runs oldest first, from 50
  // to 149.
  for (int i = 0; i < 150; ++i) ordered.append({{"n", i}});
  json all = ordered.snapshot();
  EXPECT_EQ(all.front()["n"], 50);
  EXPECT_EQ(all.back()["n"], 149);
}

}  // namespace
}  // namespace vantrel
