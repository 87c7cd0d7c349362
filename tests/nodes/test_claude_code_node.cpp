#include "nodes/claude_code_node.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include "core/environment.hpp"
#include "core/log.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// What this test's components log, as one collected text.
class LogCapture : public vantrel::test::LogCapture {
 public:
  LogCapture() : vantrel::test::LogCapture("ClaudeCodeNode", false) {}
};

// A fake `claude` first on PATH (through the environment facade, which child processes
// inherit), a repository folder, and the API key set; everything restored afterwards.
class ClaudeCodeNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_path_ = environment().get("PATH");
    saved_key_ = environment().get("ANTHROPIC_API_KEY");
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "repo");
    repo_ = (dir_ / "repo").string();
    environment().set("PATH", (dir_ / "bin").string() + ":" + saved_path_.value_or("/usr/bin:/bin"));
    environment().set("ANTHROPIC_API_KEY", "test-key");
  }
  void TearDown() override {
    restore("PATH", saved_path_);
    restore("ANTHROPIC_API_KEY", saved_key_);
  }
  static void restore(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      environment().set(name, *value);
    } else {
      environment().unset(name);
    }
  }

  // `task` runs for `claude -p ...`, `version` for `claude --version`. Every start is logged
  // to calls.txt: the arguments one per line, then the working directory.
  void fake_claude(const std::string& task, const std::string& version = "echo 1.0.0") {
    const fs::path script = dir_.write(
        "bin/claude",
        "#!/bin/sh\n"
        "{ printf '%s\\n' \"$@\"; pwd; } >> '" + (dir_ / "calls.txt").string() + "'\n"
        "if [ \"$1\" = --version ]; then\n" + version + "\nexit $?\nfi\n" + task + "\n");
    fs::permissions(script, fs::perms::owner_all);
  }
  std::string calls() const {
    return fs::exists(dir_ / "calls.txt") ? dir_.read("calls.txt") : std::string();
  }
  std::string framed(const std::string& body) const {
    return "\n=== Processing " + repo_ + " ===\n" + body + "✓ Processed " + repo_;
  }

  TempDir dir_;
  std::string repo_;
  std::optional<std::string> saved_path_;
  std::optional<std::string> saved_key_;
};

TEST_F(ClaudeCodeNodeTest, OutputIsFramedReformattedAndFollowedByStandardError) {
  struct Case {
    const char* name;
    std::string script;
    std::string body;  // between the header line and the closing line
  };
  const std::string big_stderr(1500 * 1024, 'e');
  const Case cases[] = {
      {"JSON lines keep key order and escape non-ASCII; other lines are stripped; blanks vanish",
       "printf '%s\\n' '{\"type\": \"system\", \"zeta\": 1, \"alpha\": \"café\"}'\n"
       "printf '\\n   \\n\\t\\n'\n"
       "printf '  not json {  \\n'\n"
       "printf '{\"one\": {}}\\r\\n'\n"
       "printf '[1, \"x\"]'\n",
       "{\n  \"type\": \"system\",\n  \"zeta\": 1,\n  \"alpha\": \"caf\\u00e9\"\n}\n"
       "not json {\n"
       "{\n  \"one\": {}\n}\n"
       "[\n  1,\n  \"x\"\n]\n"},
      {"only standard error, and a failing exit still frames",
       "echo '  boom  ' >&2\necho second >&2\nexit 3\n",
       "⚠ Claude stderr: boom  \nsecond\n"},
      {"standard error comes after every output line",
       "echo early >&2\necho out-1\necho late >&2\necho out-2\n",
       "out-1\nout-2\n⚠ Claude stderr: early\nlate\n"},
      {"more than a megabyte on standard error before any output does not stall",
       "head -c " + std::to_string(big_stderr.size()) + " /dev/zero | tr '\\0' e >&2\necho done\n",
       "done\n⚠ Claude stderr: " + big_stderr + "\n"},
      {"nothing printed", "exit 0\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_claude(c.script);
    const std::string result = ClaudeCodeNode().run_claude_code_task("do it", repo_);
    if (result.size() < 4096) {
      EXPECT_EQ(result, framed(c.body));
    } else {
      EXPECT_TRUE(result == framed(c.body)) << "size " << result.size();
    }
  }
}

TEST_F(ClaudeCodeNodeTest, RunsWithoutAShellInTheRepository) {
  fake_claude("echo ok");
  const std::string prompt = "it's \"quoted\" $HOME `id`; rm -rf *";
  EXPECT_EQ(ClaudeCodeNode().analyze_repository(prompt, repo_), framed("ok\n"));
  EXPECT_EQ(calls(), "-p\n" + prompt + "\n--verbose\n--output-format\nstream-json\n" +
                         fs::canonical(repo_).string() + "\n");
}

TEST_F(ClaudeCodeNodeTest, ArgumentChecksComeFirstAndStartNothing) {
  fake_claude("echo ran");
  const std::string missing = (dir_ / "no-such-repo").string();
  struct Case {
    const char* name;
    bool with_key;
    bool through_task;  // run_claude_code_task, else analyze_repository
    std::string prompt, repo, expected;
  };
  const Case cases[] = {
      {"task: empty prompt", true, true, "", repo_,
       "Error: Prompt is required for Claude Code analysis"},
      {"task: empty repo", true, true, "p", "",
       "Error: Repository path is required for Claude Code analysis"},
      {"analyze: empty prompt", true, false, "", repo_, "Error: Prompt is required"},
      {"analyze: empty repo", true, false, "p", "", "Error: Repository path is required"},
      {"no key beats a missing path", false, true, "p", missing,
       "Error: ANTHROPIC_API_KEY environment variable is not set"},
      {"missing path", true, true, "p", missing,
       "Error: Repository path does not exist: " + missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    environment().set("ANTHROPIC_API_KEY", c.with_key ? "test-key" : "");
    ClaudeCodeNode node;
    EXPECT_EQ(c.through_task ? node.run_claude_code_task(c.prompt, c.repo)
                             : node.analyze_repository(c.prompt, c.repo),
              c.expected);
  }
  EXPECT_EQ(calls(), "");
}

TEST_F(ClaudeCodeNodeTest, StartFailuresBecomeErrorTexts) {
  // A repository that is a file exists, but the program cannot start in it.
  const std::string file_repo = dir_.write("plain-file", "x").string();
  fake_claude("echo ran");
  {
    LogCapture log;
    const std::string result = ClaudeCodeNode().run_claude_code_task("p", file_repo);
    EXPECT_EQ(result.rfind("Error processing repository " + file_repo + ": ", 0), 0u) << result;
    EXPECT_NE(log.text().find("error:" + result + "\n"), std::string::npos) << log.text();
  }

  fs::remove(dir_ / "bin" / "claude");
  environment().set("PATH", (dir_ / "bin").string());
  LogCapture log;
  ClaudeCodeNode node;
  const std::string not_found =
      "Error: 'claude' command not found. Please ensure Claude CLI is installed and in your PATH.";
  EXPECT_EQ(node.run_claude_code_task("p", repo_), not_found);
  EXPECT_NE(log.text().find("error:" + not_found + "\n"), std::string::npos) << log.text();
  EXPECT_FALSE(node.get_status()["claude_cli_available"]);
}

TEST_F(ClaudeCodeNodeTest, StatusProbesTheProgramEachTime) {
  ClaudeCodeNodeOptions quick;
  quick.cli_check_timeout_seconds = 0.3;
  EXPECT_EQ(ClaudeCodeNodeOptions{}.cli_check_timeout_seconds, 5.0);

  fake_claude("", "echo 2.1.0");
  ClaudeCodeNode node(quick);
  EXPECT_EQ(dump_json(node.get_status()),
            R"({"node_id": "a1754023-9da8-4d69-a5af-a8ad805c790d", "status": "operational", )"
            R"("api_key_configured": true, "claude_cli_available": true})");

  fake_claude("", "exit 1");
  EXPECT_FALSE(node._check_claude_cli());

  // A hung probe, grandchild included, is cut off at the limit.
  fake_claude("", "sleep 30");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(node._check_claude_cli());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

  environment().unset("ANTHROPIC_API_KEY");
  LogCapture log;
  EXPECT_FALSE(ClaudeCodeNode(quick).get_status()["api_key_configured"]);
  EXPECT_EQ(log.text(),
            "info:Initializing Claude Code Node\n"
            "warning:ANTHROPIC_API_KEY environment variable is not set\n");
}

TEST_F(ClaudeCodeNodeTest, ToolRunsAFreshNode) {
  fake_claude("echo '{\"a\":1}'");
  const llm::Tool tool = make_claude_code_tool();
  EXPECT_EQ(tool.name, "claude_code");
  EXPECT_EQ(tool.parameters_schema()["required"], json::array({"prompt", "repo"}));
  std::istringstream description(tool.description);
  std::vector<std::string> lines;
  for (std::string line; std::getline(description, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[4], "    ");

  EXPECT_EQ(tool.call({{"prompt", "p"}, {"repo", repo_}}).text(), framed("{\n  \"a\": 1\n}\n"));
  EXPECT_EQ(tool.call({{"prompt", ""}, {"repo", repo_}}).text(),
            "Error: Prompt is required for Claude Code analysis");
}

}  // namespace
}  // namespace vantrel
