/*
 * Builds the text prompts for the selection model, reads its argument reply, and chooses a server
 * or tool by substring matching when the model is absent or fails. Each prompt is a list of lines
 * joined by line feeds, with no feed after the last line. Word matching lower-cases both sides and
 * looks for each description word as a substring of the whole task, so parts of words count.
 */
#include "nodes/mcp/mcp_selection.hpp"

#include <cctype>
#include <sstream>

namespace vantrel::mcp {
namespace {

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  // Splits at any run of white space, as operator>> does; punctuation stays attached, so "files."
  // is one word.
  for (std::string word; in >> word;) result.push_back(word);
  return result;
}

bool any_word_inside(const std::string& description, const std::string& lowered_task) {
  for (const std::string& word : words(lower(description))) {
    // The test is a substring search, not a whole-word one: the description word "list" matches a
    // task containing "playlist".
    if (lowered_task.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  return text;
}

}  // namespace

std::string describe_server(const std::string& server_name) {
  if (server_name == "filesystem")
    return "Provides access to the filesystem for operations like reading, writing, and listing files and directories.";
  if (server_name == "puppeteer")
    return "Controls a web browser for web scraping, automation, screenshots, and web interactions.";
  if (server_name == "mcp-installer")
    return "Provides functionality to install and manage MCP packages and components.";
  if (server_name == "slack")
    return "Interfaces with Slack for sending messages, reading channels, and other Slack operations.";
  // Any other name gets a generic text, e.g. "weather" gives "MCP server for weather operations.".
  return "MCP server for " + server_name + " operations.";
}

std::string name_list(const std::vector<std::string>& names) {
  std::string text = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) text += ", ";
    // An empty list gives "[]", and {"a", "b"} gives "['a', 'b']"; quotes inside names are not
    // escaped.
    text += "'" + names[i] + "'";
  }
  return text + "]";
}

std::string strip(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  // A text made only of white space gives an empty string, since begin reaches end in the first
  // loop.
  return text.substr(begin, end - begin);
}

std::string lower(const std::string& text) {
  std::string result = text;
  // The cast through unsigned char keeps std::tolower's argument in its defined range for bytes
  // above 127.
  for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return result;
}

std::string server_selection_prompt(const ServerDescriptions& servers, const std::string& task) {
  std::vector<std::string> lines = {
      "Based on the user's request, determine which MCP server would be most appropriate to use.",
      "Available servers:"};
  // One line per server in the form "- name: description", in table order, which is also the order
  // the word-matching fallback tries.
  for (const auto& [name, description] : servers) lines.push_back("- " + name + ": " + description);
  lines.insert(lines.end(), {"", "User request: " + task, "",
                             "Select the most appropriate server for this task. Return ONLY the server name, nothing else."});
  return join_lines(lines);
}

std::string tool_selection_prompt(const std::string& server_name, const std::vector<McpTool>& tools,
                                  const std::string& task) {
  std::vector<std::string> lines = {
      "Based on the user's request, determine which tool on the MCP server would be most appropriate to use.",
      "Available tools on the " + server_name + " server:"};
  for (const McpTool& tool : tools) lines.push_back("- " + tool.name + ": " + tool.description);
  lines.insert(lines.end(), {"", "User request: " + task, "",
                             "Select the most appropriate tool for this task. Return ONLY the tool name, nothing else."});
  return join_lines(lines);
}

std::string arguments_prompt(const McpTool& tool, const std::string& task) {
  // The tool's input schema goes in as JSON indented by two spaces, and the task goes in
  // unchanged.
  return join_lines({
      "Based on the user's request, determine the appropriate arguments for the MCP tool call.",
      "",
      "Tool name: " + tool.name,
      "Tool description: " + tool.description,
      "Input schema: " + dump_json(tool.input_schema, 2),
      "",
      "User request: " + task,
      "",
      "Extract the appropriate arguments from the user request and format them as a valid JSON object that matches the input schema.",
      "Return ONLY the JSON object, nothing else.",
  });
}

std::optional<std::string> select_server_by_words(const ServerDescriptions& servers,
                                                  const std::string& task) {
  const std::string lowered_task = lower(task);
  for (const auto& [name, description] : servers) {
    // The first server in table order with any matching description word wins, so the order of the
    // table decides ties.
    if (any_word_inside(description, lowered_task)) return name;
  }
  // An empty table never enters the loop, so the empty check comes after it; a table with servers
  // but no match gives its first server.
  if (servers.empty()) return std::nullopt;
  return servers.front().first;
}

std::optional<McpTool> select_tool_by_words(const std::vector<McpTool>& tools, const std::string& task) {
  if (tools.empty()) return std::nullopt;
  const std::string lowered_task = lower(task);
  for (const McpTool& tool : tools) {
    // Each tool's name is tried before its description, but tool by tool, so an earlier tool that
    // matches by description beats a later tool whose exact name is in the task.
    if (lowered_task.find(lower(tool.name)) != std::string::npos) return tool;
    if (any_word_inside(tool.description, lowered_task)) return tool;
  }
  return tools.front();
}

std::string unfence(const std::string& reply) {
  static const std::string fence = "```";
  static const std::string tagged = "```json";
  std::string text = strip(reply);
  // rfind(prefix, 0) == 0 tests whether the text starts with the prefix. The tagged fence is
  // tested first; otherwise a "```json" reply would go through the plain-fence branch and keep
  // "json" in front of the object.
  if (text.rfind(tagged, 0) == 0) {
    const std::string after = text.substr(tagged.size());
    // With no closing fence, find gives npos and substr keeps the whole rest of the text, so an
    // unclosed fenced reply still yields its body.
    return strip(after.substr(0, after.find(fence)));
  }
  if (text.rfind(fence, 0) == 0) {
    const std::string after = text.substr(fence.size());
    return strip(after.substr(0, after.find(fence)));
  }
  return text;
}

json fallback_arguments(const std::string& task) { return json{{"query", task}}; }

}  // namespace vantrel::mcp
