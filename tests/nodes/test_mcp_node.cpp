// The MCP node against real server processes (the pinned npm servers and the scripted server)
// and, for the selection model, the fake model server on 127.0.0.1. Each test runs in a temp
// working directory holding its own servers_config.json; afterwards no child process remains.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/environment.hpp"
#include "nodes/mcp/mcp_node.hpp"
#include "nodes/mcp/mcp_selection.hpp"
#include "support/fake_model_server.hpp"
#include "support/temp_dir.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

const fs::path kPeers = fs::path(VANTREL_TEST_DIR) / "peers";

std::string everything_script() {
  return (kPeers / "node_modules" / "@modelcontextprotocol" / "server-everything" / "dist" / "index.js").string();
}
std::string scripted_script() { return (kPeers / "scripts" / "scripted_mcp_server.mjs").string(); }

json server(std::vector<std::string> args) { return json{{"command", "node"}, {"args", std::move(args)}}; }
json everything() { return server({everything_script(), "stdio"}); }
json scripted(const std::string& mode, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {scripted_script(), mode};
  args.insert(args.end(), extra.begin(), extra.end());
  return server(args);
}

// Processes whose parent is this test program, zombies included.
std::vector<pid_t> our_children() {
  std::vector<pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close_paren = text.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream rest(text.substr(close_paren + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid()) children.push_back(std::stoi(name));
  }
  return children;
}

class McpNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(everything_script())) << "npm peers missing: run npm ci in tests/peers";
    previous_dir_ = fs::current_path();
    fs::current_path(dir_.path());
    for (const char* name : {"ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL", "OPENAI_API_KEY", "OPENAI_BASE_URL"}) {
      saved_env_.emplace_back(name, environment().get(name));
      environment().unset(name);
    }
  }
  void TearDown() override {
    fs::current_path(previous_dir_);
    for (const auto& [name, value] : saved_env_) {
      if (value) environment().set(name, *value); else environment().unset(name);
    }
    EXPECT_EQ(our_children(), std::vector<pid_t>{}) << "left running";
  }
  void write_table(const json& servers) { dir_.write("servers_config.json", dump_json({{"mcpServers", servers}})); }

  test::TempDir dir_;
  fs::path previous_dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

TEST_F(McpNodeTest, WithoutKeysWordMatchingPicksServerToolAndFallbackArguments) {
  // "filesystem" comes first and its description's "for" occurs inside the task: the first
  // server wins even though the task names the other one.
  write_table({{"filesystem", scripted("instant")}, {"everything", everything()}});
  MCPNode node;
  EXPECT_FALSE(node.has_llm());
  EXPECT_EQ(node._select_server_with_heuristics("echo this for me"), "filesystem");
  EXPECT_EQ(node._select_server_with_heuristics("xyz"), "filesystem");  // nothing matches: first

  // The scripted echo returns its `text` argument; the fallback object has only `query`.
  const json result = node.run_mcp_task("echo this for me");
  EXPECT_EQ(result, json::parse(R"([{"type":"text","text":""}])"));
  EXPECT_EQ(node.active_count(), 0u);
  EXPECT_EQ(node.exit_stack_count(), 0u);
}

TEST_F(McpNodeTest, ModelChoosesServerToolAndArgumentsWithExactPrompts) {
  write_table({{"slack", scripted("instant")}, {"everything", everything()}});
  test::FakeModelServer model;
  environment().set("OPENAI_API_KEY", "sk-test");
  environment().set("OPENAI_BASE_URL", model.openai_base_url());
  model.push_text("  Everything\n");  // lower-cased before matching
  model.push_text("ECHO");
  model.push_text("```json\n{\"message\": \"hello from the model\"}\n```");

  MCPNode node;
  ASSERT_TRUE(node.has_llm());
  const json result = node.run_mcp_task("Please echo hello");
  EXPECT_EQ(mcp_result_text(result), "Echo: hello from the model") << dump_json(result);

  const auto requests = model.requests();
  ASSERT_EQ(requests.size(), 3u);
  const auto prompt_of = [&](size_t i) {
    const json& messages = requests[i].body["messages"];
    EXPECT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["role"], "user");
    return messages[0]["content"].get<std::string>();
  };
  EXPECT_EQ(requests[0].body["model"], "gpt-4o");
  EXPECT_EQ(requests[0].body["temperature"], 0.2);
  EXPECT_EQ(prompt_of(0),
            "Based on the user's request, determine which MCP server would be most appropriate to use.\n"
            "Available servers:\n"
            "- slack: Interfaces with Slack for sending messages, reading channels, and other Slack operations.\n"
            "- everything: MCP server for everything operations.\n"
            "\n"
            "User request: Please echo hello\n"
            "\n"
            "Select the most appropriate server for this task. Return ONLY the server name, nothing else.");
  const std::string tool_prompt = prompt_of(1);
  EXPECT_EQ(tool_prompt.rfind("Based on the user's request, determine which tool on the MCP server would be most "
                              "appropriate to use.\nAvailable tools on the everything server:\n- ", 0), 0u) << tool_prompt;
  EXPECT_NE(tool_prompt.find("\n- echo: Echoes back the input string\n"), std::string::npos);
  EXPECT_NE(tool_prompt.find("\n\nUser request: Please echo hello\n\nSelect the most appropriate tool for this "
                             "task. Return ONLY the tool name, nothing else."), std::string::npos);
  const std::string args_prompt = prompt_of(2);
  EXPECT_EQ(args_prompt.rfind("Based on the user's request, determine the appropriate arguments for the MCP tool "
                              "call.\n\nTool name: echo\nTool description: Echoes back the input string\nInput "
                              "schema: {\n  \"", 0), 0u) << args_prompt;
  EXPECT_NE(args_prompt.find("\n}\n\nUser request: Please echo hello\n\nExtract the appropriate arguments from the "
                             "user request and format them as a valid JSON object that matches the input schema.\n"
                             "Return ONLY the JSON object, nothing else."), std::string::npos);
}

TEST_F(McpNodeTest, AnthropicKeyWinsAndSelectsOverItsOwnWireForm) {
  write_table({{"slack", scripted("instant")}, {"everything", everything()}});
  test::FakeModelServer model;
  environment().set("ANTHROPIC_API_KEY", "sk-ant-test");
  environment().set("ANTHROPIC_BASE_URL", model.url());
  environment().set("OPENAI_API_KEY", "sk-test");
  environment().set("OPENAI_BASE_URL", model.openai_base_url());
  model.push_text("everything");
  model.push_text("echo");
  model.push_text("{\"message\": \"via claude\"}");

  MCPNode node;
  ASSERT_TRUE(node.has_llm());
  EXPECT_EQ(mcp_result_text(node.run_mcp_task("Please echo")), "Echo: via claude");
  const auto requests = model.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.protocol, "anthropic");
    EXPECT_EQ(r.body["model"], "claude-3-7-sonnet-20250219");
    EXPECT_EQ(r.body["temperature"], 0.2);
    EXPECT_EQ(r.body["messages"][0]["role"], "user");
  }
}

TEST_F(McpNodeTest, ModelRepliesThatMissFallBack) {
  // An unknown server name takes the first server; an unknown tool goes to word matching;
  // an upper-case fence tag leaves text that does not parse, so the fallback object is sent.
  write_table({{"first", scripted("instant")}, {"Second", scripted("instant")}});
  test::FakeModelServer model;
  environment().set("OPENAI_API_KEY", "sk-test");
  environment().set("OPENAI_BASE_URL", model.openai_base_url());
  model.push_text("Second");  // lower-cased: never matches an entry with a capital letter
  model.push_text("no-such-tool");
  model.push_text("```JSON\n{\"text\": \"x\"}\n```");
  MCPNode node;
  EXPECT_EQ(node.run_mcp_task("answers please"), json::parse(R"([{"type":"text","text":"{}"}])"));
  EXPECT_EQ(model.request_count(), 3u);

  // A failing model call falls back to the heuristics at every step.
  model.push(test::ScriptedReply::error(400));
  EXPECT_EQ(node.select_server_with_llm("anything"), "first");
}

TEST_F(McpNodeTest, AccessErrorOnFilesystemListsAllowedFolders) {
  write_table({{"filesystem", scripted("denied", {"/srv/allowed", "/home/me/docs"})}});
  EXPECT_EQ(MCPNode().run_mcp_task("echo the file"),
            "Error executing task: Permission denied when accessing the filesystem. The available paths for the "
            "filesystem server are: /srv/allowed, /home/me/docs. Please specify one of these paths in your request.");

  // The same error from a server of another name is passed on as it is.
  write_table({{"files", scripted("denied", {"/srv/allowed"})}});
  EXPECT_EQ(MCPNode().run_mcp_task("echo the file"),
            "Error executing task: Error executing tool echo on server files: Access denied - path outside "
            "allowed directories");
}

TEST_F(McpNodeTest, SecondConnectReusesTheSessionAndOneProcess) {
  write_table({{"everything", everything()}});
  MCPNode node;
  const McpConnectRecord first = node.connect_to_server("everything");
  ASSERT_FALSE(first.error) << *first.error;
  EXPECT_FALSE(first.already_connected);
  const pid_t pid = node.server_pid("everything");
  const McpConnectRecord second = node.connect_to_server("everything");
  ASSERT_FALSE(second.error);
  EXPECT_TRUE(second.already_connected);
  EXPECT_EQ(second.tools.size(), first.tools.size());
  EXPECT_EQ(our_children(), std::vector<pid_t>{pid});

  node.cleanup_all_servers();
  EXPECT_EQ(node.active_count(), 0u);
  EXPECT_EQ(node.exit_stack_count(), 0u);
  EXPECT_EQ(node.call_tool("everything", "echo", json::object()).error, "Server 'everything' is not connected");
}

TEST_F(McpNodeTest, HandshakeThatNeverAnswersTimesOutAndLeavesNothing) {
  write_table({{"quiet", scripted("silent")}});
  MCPNodeOptions options;
  options.connect_timeout_seconds = 0.5;
  MCPNode node(options);
  const McpConnectRecord record = node.connect_to_server("quiet");
  EXPECT_EQ(record.error, "Connection to server 'quiet' timed out after 0.5 seconds");
  EXPECT_EQ(node.active_count(), 0u);
  EXPECT_EQ(node.exit_stack_count(), 0u);
  EXPECT_EQ(our_children(), std::vector<pid_t>{});
}

TEST_F(McpNodeTest, TableFileProblems) {
  {
    MCPNode node;  // no servers_config.json here
    EXPECT_FALSE(node.server_config());
    EXPECT_EQ(node.connect_to_server("any").error, "Server configuration not loaded");
    EXPECT_EQ(node.run_mcp_task("list files"), "Error: MCP server configuration not loaded");
  }
  dir_.write("servers_config.json", "not json");
  EXPECT_FALSE(MCPNode().server_config());

  write_table({{"slack", scripted("instant")}, {"filesystem", scripted("instant")}, {"notes", scripted("instant")}});
  MCPNode node;
  const mcp::ServerDescriptions expected = {
      {"slack", "Interfaces with Slack for sending messages, reading channels, and other Slack operations."},
      {"filesystem", "Provides access to the filesystem for operations like reading, writing, and listing files and directories."},
      {"notes", "MCP server for notes operations."}};
  EXPECT_EQ(node.server_descriptions(), expected);
  EXPECT_EQ(node.connect_to_server("nope").error,
            "Server 'nope' not found. Available servers: ['slack', 'filesystem', 'notes']");

  write_table({{"broken", {{"command", "node"}}}});
  EXPECT_EQ(MCPNode().run_mcp_task("x"),
            "An unexpected error occurred: Server 'broken' has no 'args' in its configuration");

  write_table(json::object());
  test::FakeModelServer model;
  environment().set("OPENAI_API_KEY", "sk-test");
  environment().set("OPENAI_BASE_URL", model.openai_base_url());
  model.push_text("whatever");
  EXPECT_EQ(MCPNode().run_mcp_task("x"), "Error: No suitable MCP server found for this task");

  dir_.write("servers_config.json", "{\"servers\": {}}");
  EXPECT_THROW(MCPNode{}, std::runtime_error);
}

TEST(McpSelection, ArgumentRepliesAndWordMatching) {
  struct Case {
    std::string reply;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {"```json\n{\"a\": 1}\n```", "{\"a\": 1}"},
           {"  ```\n[1, 2]\n```  trailing", "[1, 2]"},
           {"```JSON\n{}\n```", "JSON\n{}"},
           {"{\"plain\": true}", "{\"plain\": true}"},
       }) {
    EXPECT_EQ(mcp::unfence(c.reply), c.text) << c.reply;
  }

  const std::vector<mcp::McpTool> tools = {{"read_file", "Reads a file.", json::object()},
                                           {"write", "", json::object()}};
  EXPECT_EQ(mcp::select_tool_by_words(tools, "WRITE it")->name, "write");
  EXPECT_EQ(mcp::select_tool_by_words(tools, "please write a file.")->name, "read_file");  // "file." inside
  EXPECT_EQ(mcp::select_tool_by_words(tools, "zzz")->name, "read_file");
  EXPECT_FALSE(mcp::select_tool_by_words({}, "zzz"));
  EXPECT_FALSE(mcp::select_server_by_words({}, "zzz"));

  // Text items joined by line feeds; other items summarised without their Base64 payload.
  EXPECT_EQ(mcp_result_text(json::parse(R"([{"type":"text","text":"a"},
      {"type":"image","mimeType":"image/png","data":"iVBORw0KGgo="},
      {"type":"audio","mimeType":"audio/wav","data":"UklGRg=="},
      {"type":"resource","resource":{"uri":"file:///n.txt","mimeType":"text/plain","text":"note"}},
      {"type":"resource","resource":{"uri":"file:///b.bin","blob":"AAECAw=="}},
      {"type":"resource_link","uri":"file:///x","name":"x"},
      {"type":"future"}])")),
            "a\n[image: image/png, 8 bytes]\n[audio: audio/wav, 4 bytes]\nnote\n[resource: file:///b.bin, 4 bytes]\n"
            "[resource_link: file:///x]\n[future]");
}

}  // namespace
}  // namespace vantrel
