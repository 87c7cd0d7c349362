#include "nodes/claude_code_node.hpp"

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "config/dotenv.hpp"
#include "core/environment.hpp"
#include "core/log.hpp"
#include "core/process.hpp"

namespace vantrel {

namespace {

constexpr const char* kNotFound =
    "Error: 'claude' command not found. Please ensure Claude CLI is installed and in your PATH.";

auto logger() { return get_logger("ClaudeCodeNode"); }

// ASCII white space plus the separator controls a text-mode reader also treats as blank.
bool is_blank(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f);
}

std::string_view strip(std::string_view text) {
  while (!text.empty() && is_blank(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && is_blank(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// A JSON line comes back pretty-printed with its key order and ASCII-only escapes; any other
// line is kept as it is.
std::string render_output_line(std::string_view line) {
  const json value = parse_json_or_discarded(std::string(line));
  return value.is_discarded() ? std::string(line) : dump_json(value, 2);
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

std::string log_error(std::string text) {
  logger()->error("{}", text);
  return text;
}

}  // namespace

ClaudeCodeNode::ClaudeCodeNode() : ClaudeCodeNode(ClaudeCodeNodeOptions{}) {}

ClaudeCodeNode::ClaudeCodeNode(ClaudeCodeNodeOptions options) : options_(options) {
  // The node's first use reads the working directory's .env, never replacing what is set.
  load_dotenv_once();
  logger()->info("Initializing Claude Code Node");
  api_key_ = environment().get("ANTHROPIC_API_KEY");
  if (!api_key_ || api_key_->empty()) {
    logger()->warn("ANTHROPIC_API_KEY environment variable is not set");
  }
}

std::string ClaudeCodeNode::run_claude_code_task(const std::string& prompt,
                                                 const std::string& repo) {
  try {
    if (prompt.empty()) return "Error: Prompt is required for Claude Code analysis";
    if (repo.empty()) return "Error: Repository path is required for Claude Code analysis";
    return analyze_repository(prompt, repo);
  } catch (const std::exception& e) {
    return log_error(std::string("Error running Claude Code task: ") + e.what());
  }
}

std::string ClaudeCodeNode::analyze_repository(const std::string& prompt,
                                               const std::string& repository) {
  try {
    // Argument checks come before any file-system access.
    if (prompt.empty()) return "Error: Prompt is required";
    if (repository.empty()) return "Error: Repository path is required";
    if (!api_key_ || api_key_->empty()) {
      return "Error: ANTHROPIC_API_KEY environment variable is not set";
    }
    logger()->info("Processing repository: {}", repository);
    // An entry we may not examine counts as absent.
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::path(repository), ec)) {
      return "Error: Repository path does not exist: " + repository;
    }
    return run_claude(prompt, repository);
  } catch (const std::exception& e) {
    return log_error(std::string("Error in Claude Code analysis: ") + e.what());
  }
}

std::string ClaudeCodeNode::run_claude(const std::string& prompt, const std::string& repository) {
  try {
    if (!find_program("claude")) return log_error(kNotFound);
    if (prompt.find('\0') != std::string::npos) {
      throw std::invalid_argument("embedded null byte in the prompt");
    }
    ProcessCommand command;
    command.argv = {"claude", "-p", prompt, "--verbose", "--output-format", "stream-json"};
    command.working_directory = std::filesystem::path(repository);
    // Both streams are read together until the program ends, so a chatty error stream cannot
    // fill its pipe and stall the output; no time-out: the task takes as long as it takes.
    const ProcessResult result = run_process(command);
    if (result.outcome == ProcessOutcome::failed_to_start) {
      // The program may vanish between the look-up above and the start.
      if (!find_program("claude")) return log_error(kNotFound);
      throw std::runtime_error(result.error);
    }

    std::vector<std::string> lines{"\n=== Processing " + repository + " ==="};
    std::string_view rest = result.stdout_text;
    while (!rest.empty()) {
      // "\r\n" and a lone "\r" end a line as well; the empty pieces between are skipped.
      const auto end = rest.find_first_of("\r\n");
      const std::string_view line = strip(rest.substr(0, end));
      if (!line.empty()) lines.push_back(render_output_line(line));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    // The exit status is not examined: a failing run still shows what it printed.
    if (const auto err = strip(result.stderr_text); !err.empty()) {
      lines.push_back("⚠ Claude stderr: " + std::string(err));
    }
    lines.push_back("✓ Processed " + repository);
    return join_lines(lines);
  } catch (const std::exception& e) {
    return log_error("Error processing repository " + repository + ": " + e.what());
  }
}

json ClaudeCodeNode::get_status() {
  json status = json::object();
  status["node_id"] = node_id_;
  status["status"] = status_;
  status["api_key_configured"] = api_key_.has_value() && !api_key_->empty();
  status["claude_cli_available"] = _check_claude_cli();
  return status;
}

bool ClaudeCodeNode::_check_claude_cli() {
  try {
    RunOptions options;
    options.timeout_seconds = options_.cli_check_timeout_seconds;
    options.kill_grace_seconds = 0;  // a hung probe is killed outright
    return run_process(ProcessCommand{{"claude", "--version"}, {}, {}}, options).succeeded();
  } catch (const std::exception&) {
    return false;
  }
}

llm::Tool make_claude_code_tool() {
  llm::Tool tool;
  tool.name = "claude_code";
  tool.description =
      "Use this tool when you need to perform tasks through the Claude Code, such as file "
      "operations, web automation, or accessing external systems.\n"
      "Args:\n"
      "    prompt: The message/task to send to Claude Code\n"
      "    repo: Repository path to analyze\n"
      "    \n"
      "Returns:\n"
      "    Result of the Claude Code analysis";
  tool.args = {{"prompt"}, {"repo"}};
  tool.function = [](const json& args) -> llm::ToolOutput {
    ClaudeCodeNode node;
    return node.run_claude_code_task(args.at("prompt").get<std::string>(),
                                     args.at("repo").get<std::string>());
  };
  return tool;
}

}  // namespace vantrel
