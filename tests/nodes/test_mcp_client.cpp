// The MCP client over stdio, driven against real servers: the pinned npm reference servers, a
// scripted server for the misbehaviour they never show, and the MCP conformance suite for
// clients through a stdio-to-HTTP relay. After every test no child process of ours is left.
#include <dirent.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/process.hpp"
#include "nodes/mcp/mcp_resource_stack.hpp"
#include "nodes/mcp/mcp_stdio_session.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::mcp {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path kPeers = fs::path(VANTREL_TEST_DIR) / "peers";
const fs::path kModules = kPeers / "node_modules";

fs::path package_script(const std::string& package) {
  return kModules / "@modelcontextprotocol" / package / "dist" / "index.js";
}

McpServerParams scripted(const std::string& mode) {
  return {"node", {(kPeers / "scripts" / "scripted_mcp_server.mjs").string(), mode}, {}, mode};
}

// Processes whose parent is this test program, zombies included.
std::vector<pid_t> our_children() {
  std::vector<pid_t> children;
  const pid_t self = ::getpid();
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
    if (parent == self) children.push_back(std::stoi(name));
  }
  return children;
}

size_t open_descriptors() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

bool process_exists(pid_t pid) { return pid > 0 && fs::exists("/proc/" + std::to_string(pid)); }

std::string first_text(const json& result) {
  for (const json& item : result.at("content")) {
    if (item.value("type", "") == "text") return item.value("text", "");
  }
  return {};
}

std::vector<std::string> names(const std::vector<McpTool>& tools) {
  std::vector<std::string> result;
  for (const auto& tool : tools) result.push_back(tool.name);
  return result;
}

// What this test's components log, as one collected text.
class LogCapture : public vantrel::test::LogCapture {
 public:
  LogCapture() : vantrel::test::LogCapture("MCPClient", true) {}
};

class McpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(package_script("server-everything")))
        << "npm peers missing: run tools/deps.sh (npm ci in tests/peers)";
  }
  void TearDown() override { EXPECT_EQ(our_children(), std::vector<pid_t>{}) << "left running"; }

  // Real servers start in 0.4 to 3 s on a busy machine.
  static constexpr double kStartLimit = 30.0;
};

TEST_F(McpClientTest, EverythingServerConnectsListsAndCallsTools) {
  McpServerParams params{"node", {package_script("server-everything").string(), "stdio"},
                         {{"VANTREL_MCP_PROBE", "probe-value"}}, "everything"};
  auto session = McpStdioSession::connect(params, kStartLimit);
  ASSERT_TRUE(session) << session.error().message;
  McpStdioSession& s = *session.value();
  EXPECT_EQ(s.protocol_version(), "2025-06-18");
  EXPECT_EQ(s.server_info().value("name", ""), "mcp-servers/everything");

  auto tools = s.list_tools(10.0);
  ASSERT_TRUE(tools) << tools.error().message;
  const auto listed = names(tools.value());
  for (const char* expected : {"echo", "get-sum", "get-env"}) {
    EXPECT_NE(std::find(listed.begin(), listed.end(), expected), listed.end()) << expected;
  }
  const auto echo = std::find_if(tools->begin(), tools->end(), [](auto& t) { return t.name == "echo"; });
  EXPECT_EQ(echo->description, "Echoes back the input string");
  EXPECT_EQ(echo->input_schema["properties"]["message"]["type"], "string");

  struct Call {
    std::string tool;
    json arguments;
    std::string text_contains;
    bool is_error;
  };
  const std::vector<Call> calls = {
      {"echo", {{"message", "grüße, \"quoted\"\nline two"}}, "Echo: grüße, \"quoted\"\nline two", false},
      {"get-sum", {{"a", 2}, {"b", 40}}, "42", false},
      {"get-env", json::object(), "probe-value", false},  // our environment additions arrive
      {"no-such-tool", json::object(), "no-such-tool", true},
  };
  for (const auto& call : calls) {
    auto result = s.call_tool(call.tool, call.arguments, 10.0);
    ASSERT_TRUE(result) << call.tool << ": " << result.error().message;
    EXPECT_NE(first_text(result.value()).find(call.text_contains), std::string::npos)
        << call.tool << ": " << result.value().dump();
    EXPECT_EQ(result.value().value("isError", false), call.is_error) << call.tool;
  }
  const pid_t pid = s.server_pid();
  s.close();
  EXPECT_FALSE(process_exists(pid));
  EXPECT_FALSE(s.list_tools()) << "a closed session refuses work";
}

TEST_F(McpClientTest, FilesystemServerListsAndReadsInsideItsFolderOnly) {
  test::TempDir allowed;
  test::TempDir outside;
  allowed.write("notes/today.txt", "first line\nsecond line\n");
  outside.write("secret.txt", "nope");
  McpServerParams params{"node", {package_script("server-filesystem").string(), allowed.path()},
                         {}, "filesystem"};
  auto session = McpStdioSession::connect(params, kStartLimit);
  ASSERT_TRUE(session) << session.error().message;
  McpStdioSession& s = *session.value();
  auto tools = s.list_tools(10.0);
  ASSERT_TRUE(tools) << tools.error().message;
  const auto listed = names(tools.value());
  for (const char* expected : {"list_directory", "read_text_file"}) {
    EXPECT_NE(std::find(listed.begin(), listed.end(), expected), listed.end()) << expected;
  }

  auto listing = s.call_tool("list_directory", {{"path", (allowed / "notes").string()}}, 10.0);
  ASSERT_TRUE(listing) << listing.error().message;
  EXPECT_NE(first_text(listing.value()).find("[FILE] today.txt"), std::string::npos)
      << listing.value().dump();
  auto read = s.call_tool("read_text_file", {{"path", (allowed / "notes/today.txt").string()}}, 10.0);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(first_text(read.value()), "first line\nsecond line\n");

  // The real server reports a denial as a tool result, not as a JSON-RPC error.
  auto denied = s.call_tool("read_text_file", {{"path", (outside / "secret.txt").string()}}, 10.0);
  ASSERT_TRUE(denied) << denied.error().message;
  EXPECT_TRUE(denied.value().value("isError", false));
  EXPECT_NE(first_text(denied.value()).find("ccess denied"), std::string::npos);
}

TEST_F(McpClientTest, HandshakeFailuresLeaveNothingRunning) {
  struct Case {
    McpServerParams params;
    double limit;  // short only where waiting out the limit is the point
    McpError::Kind kind;
    std::string message_contains;
  };
  const std::vector<Case> cases = {
      {scripted("silent"), 0.5, McpError::Kind::timed_out,
       "Timed out after 0.5 seconds waiting for the answer to initialize"},
      {scripted("old"), kStartLimit, McpError::Kind::protocol,
       "Unsupported protocol version from the server: 1999-01-01"},
      {{"/nonexistent/mcp-server", {}, {}, ""}, kStartLimit, McpError::Kind::start_failed,
       "/nonexistent/mcp-server"},
      {{"node", {"-e", "process.exit(5)"}, {}, ""}, kStartLimit, McpError::Kind::connection_closed,
       "exit code 5"},
  };
  for (const auto& c : cases) {
    const auto started = Clock::now();
    auto session = McpStdioSession::connect(c.params, c.limit, {.close_grace_seconds = 0.5});
    ASSERT_FALSE(session) << c.params.label;
    EXPECT_EQ(session.error().kind, c.kind) << session.error().message;
    EXPECT_NE(session.error().message.find(c.message_contains), std::string::npos)
        << session.error().message;
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(5)) << c.params.label;
    EXPECT_EQ(our_children(), std::vector<pid_t>{}) << c.params.label;
  }
}

TEST_F(McpClientTest, AnswersServerRequestsAndLogsStderrAndNoise) {
  LogCapture log;
  auto session = McpStdioSession::connect(scripted("chatty"), kStartLimit);
  ASSERT_TRUE(session) << session.error().message;
  auto answers = session.value()->call_tool("answers", json::object(), 10.0);
  ASSERT_TRUE(answers) << answers.error().message;
  // What the server received from us while it held back its initialize answer.
  EXPECT_EQ(nlohmann::json::parse(first_text(answers.value())),
            nlohmann::json::parse(R"({"roots-1":{"code":-32601,"message":"Method not found"},"7":{}})"));
  session.value()->close();
  const std::string text = log.text();
  EXPECT_NE(text.find("debug:[chatty] stderr: scripted server (chatty) ready"), std::string::npos) << text;
  EXPECT_NE(text.find("debug:[chatty] skipping a line that is not a JSON-RPC message: this line is not JSON"),
            std::string::npos) << text;
}

TEST_F(McpClientTest, PaginatedToolListAndServerErrors) {
  auto paged = McpStdioSession::connect(scripted("paged"), kStartLimit);
  ASSERT_TRUE(paged) << paged.error().message;
  auto tools = paged.value()->list_tools(10.0);
  ASSERT_TRUE(tools) << tools.error().message;
  EXPECT_EQ(names(tools.value()), (std::vector<std::string>{"a1", "a2", "b1", "c1", "c2"}));
  EXPECT_EQ(tools.value()[2].description, "The b1 tool");

  // A JSON-RPC error keeps the server's code and message word for word.
  auto denied = McpStdioSession::connect(scripted("denied"), kStartLimit);
  ASSERT_TRUE(denied) << denied.error().message;
  auto call = denied.value()->call_tool("echo", {{"text", "x"}}, 10.0);
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().kind, McpError::Kind::rpc_error);
  EXPECT_EQ(call.error().code, -32603);
  EXPECT_EQ(call.error().message, "Access denied - path outside allowed directories");
}

TEST_F(McpClientTest, ServerCrashingMidCallIsReportedAndReaped) {
  auto session = McpStdioSession::connect(scripted("crash"), kStartLimit);
  ASSERT_TRUE(session) << session.error().message;
  ASSERT_TRUE(session.value()->list_tools(10.0));
  const auto started = Clock::now();
  auto call = session.value()->call_tool("echo", {{"text", "x"}}, 10.0);
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().kind, McpError::Kind::connection_closed);
  EXPECT_NE(call.error().message.find("exit code 3"), std::string::npos) << call.error().message;
  EXPECT_EQ(call.error().message.find("crashing on purpose"), std::string::npos) << "stderr stays out";
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
  // Later calls fail at once instead of hanging on a dead pipe.
  EXPECT_FALSE(session.value()->call_tool("echo", json::object(), 10.0));
  session.value()->close();
}

TEST_F(McpClientTest, StubbornServerIsKilledAndUnansweredCallTimesOut) {
  McpSessionOptions quick{.close_grace_seconds = 0.2};
  auto session = McpStdioSession::connect(scripted("stubborn"), kStartLimit, quick);
  ASSERT_TRUE(session) << session.error().message;
  const pid_t pid = session.value()->server_pid();
  // The stubborn server ignores the end of its input and SIGTERM: only SIGKILL ends it.
  const auto started = Clock::now();
  session.value()->close();
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
  EXPECT_FALSE(process_exists(pid));

  // A call that gets no answer times out; the session stays usable.
  auto hanging = McpStdioSession::connect(scripted("hang"), kStartLimit, quick);
  ASSERT_TRUE(hanging) << hanging.error().message;
  const auto call_started = Clock::now();
  auto call = hanging.value()->call_tool("echo", {{"text", "x"}}, 0.3);
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().kind, McpError::Kind::timed_out);
  EXPECT_EQ(call.error().message, "Timed out after 0.3 seconds waiting for the answer to tools/call");
  EXPECT_LT(Clock::now() - call_started, std::chrono::seconds(2));
  auto tools = hanging.value()->list_tools(10.0);
  ASSERT_TRUE(tools) << tools.error().message;
  EXPECT_EQ(tools->size(), 2u);
}

TEST_F(McpClientTest, ResourceStackClosesNewestFirstAndKeepsGoing) {
  std::vector<std::string> order;
  McpResourceStack stack;
  stack.push("transport", [&] { order.push_back("transport"); });
  stack.push("broken", [&] {
    order.push_back("broken");
    throw std::runtime_error("boom");
  });
  stack.push("session", [&] { order.push_back("session"); });
  EXPECT_EQ(stack.close(), std::vector<std::string>{"broken: boom"});
  EXPECT_EQ(order, (std::vector<std::string>{"session", "broken", "transport"}));
  EXPECT_TRUE(stack.empty());
  EXPECT_TRUE(stack.close().empty());

  // The node's shape: the transport with its process, then the session on it.
  auto transport = McpStdioTransport::start(scripted("instant"));
  ASSERT_TRUE(transport) << transport.error().message;
  McpResourceStack server;
  server.push("transport", [t = transport.value()] { t->close(2.0); });
  auto session = std::make_shared<McpStdioSession>(transport.value());
  server.push("session", [session] { session->close(); });
  ASSERT_TRUE(session->initialize(kStartLimit));
  const pid_t pid = session->server_pid();
  EXPECT_TRUE(server.close().empty());
  EXPECT_FALSE(process_exists(pid));
}

TEST_F(McpClientTest, FiftySessionsLeaveNoProcessAndNoDescriptor) {
  // One session first, so lazily created descriptors (logger, locale) are counted before.
  ASSERT_TRUE(McpStdioSession::connect(scripted("instant"), kStartLimit));
  const size_t descriptors = open_descriptors();
  for (int i = 0; i < 50; ++i) {
    auto session = McpStdioSession::connect(scripted("instant"), kStartLimit);
    ASSERT_TRUE(session) << i << ": " << session.error().message;
    ASSERT_TRUE(session.value()->list_tools(10.0)) << i;
    ASSERT_TRUE(session.value()->call_tool("echo", {{"text", "hi"}}, 10.0)) << i;
    session.value()->close();
  }
  EXPECT_EQ(open_descriptors(), descriptors);
}

// The client under test of the conformance suite: the suite starts this program with the
// scenario in MCP_CONFORMANCE_SCENARIO and its server's URL as the last argument.
TEST(McpConformance, DISABLED_ClientUnderTest) {
  std::ifstream cmdline("/proc/self/cmdline");
  std::string url;
  for (std::string arg; std::getline(cmdline, arg, '\0');) url = arg;
  McpServerParams relay{"node", {(kPeers / "scripts" / "stdio_http_relay.mjs").string(), url},
                        {}, "conformance"};
  auto session = McpStdioSession::connect(relay, 20.0);
  ASSERT_TRUE(session) << session.error().message;
  auto tools = session.value()->list_tools(10.0);
  ASSERT_TRUE(tools) << tools.error().message;
  for (const auto& tool : tools.value()) {
    if (tool.name != "add_numbers") continue;
    auto sum = session.value()->call_tool(tool.name, {{"a", 5}, {"b", 3}}, 10.0);
    ASSERT_TRUE(sum) << sum.error().message;
    EXPECT_EQ(first_text(sum.value()), "The sum of 5 and 3 is 8");
  }
  session.value()->close();
}

// The suite passes a client that does nothing at all, so the checks it recorded are read too.
TEST_F(McpClientTest, ConformanceSuiteScenariosPass) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string client = self + " --gtest_also_run_disabled_tests" +
                             " --gtest_filter=McpConformance.DISABLED_ClientUnderTest";
  const std::vector<std::pair<std::string, std::string>> scenarios = {
      {"initialize", "mcp-client-initialization"}, {"tools_call", "tool-add-numbers"}};
  for (const auto& [scenario, required_check] : scenarios) {
    test::TempDir results;
    ProcessCommand command{{"node", (kModules / "@modelcontextprotocol/conformance/dist/index.js").string(),
                            "client", "--command", client, "--scenario", scenario, "--timeout",
                            "60000", "-o", results.path().string()}};
    const ProcessResult run = run_process(command, {.timeout_seconds = 120.0});
    EXPECT_TRUE(run.succeeded()) << scenario << ": " << run.describe() << "\n"
                                 << run.stdout_text << run.stderr_text;
    EXPECT_NE(run.stderr_text.find("OVERALL: PASSED"), std::string::npos) << run.stderr_text;

    json checks;
    for (const auto& entry : fs::directory_iterator(results.path())) {
      std::ifstream file(entry.path() / "checks.json");
      checks = json::parse(file, nullptr, false);
    }
    ASSERT_TRUE(checks.is_array()) << scenario << ": no checks.json";
    bool required_passed = false;
    for (const json& check : checks) {
      const std::string status = check.value("status", "");
      EXPECT_TRUE(status == "SUCCESS" || status == "INFO") << scenario << ": " << check.dump();
      required_passed |= check.value("id", "") == required_check && status == "SUCCESS";
    }
    EXPECT_TRUE(required_passed) << scenario << ": " << checks.dump();
  }
}

}  // namespace
}  // namespace vantrel::mcp
