/*
 * Carries out a task through MCP servers that a JSON configuration describes under "mcpServers".
 * use_mcp chooses a server, then connects by starting the server's process and initialising a
 * session within one time budget. It then lists the server's tools, chooses one with its arguments
 * and calls it. run_mcp_task wraps use_mcp and then shuts every started server down, whatever
 * happened. Each server has a resource stack that holds its transport and session closers;
 * connect_to_server creates it, and cleanup_server closes and drops it together with the server's
 * active entry. The constructor picks the model used for the choices and loads the configuration,
 * so a node is ready for one task at a time.
 */
#include "nodes/mcp/mcp_node.hpp"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "config/dotenv.hpp"
#include "core/environment.hpp"
#include "core/log.hpp"
#include "llm/model_config.hpp"

namespace vantrel {
namespace {

using mcp::McpError;
using mcp::McpTool;
using SteadyClock = std::chrono::steady_clock;

auto logger() { return get_logger("MCPNode"); }

// 30 reads "30", a shortened test limit such as 0.5 reads "0.5".
std::string seconds_text(double seconds) {
  if (seconds == std::floor(seconds)) return std::to_string(static_cast<long long>(seconds));
  std::ostringstream out;
  out << seconds;
  return out.str();
}

// Clamps at zero, so a deadline that has already passed gives a limit of 0 rather than a negative
// one.
double remaining_seconds(SteadyClock::time_point deadline) {
  return std::max(0.0, std::chrono::duration<double>(deadline - SteadyClock::now()).count());
}

std::vector<std::string> tool_names(const std::vector<McpTool>& tools) {
  std::vector<std::string> names;
  for (const McpTool& tool : tools) names.push_back(tool.name);
  return names;
}

// "command" and "args" are both required. A non-object entry fails on "command", the first member
// checked.
mcp::McpServerParams start_parameters(const std::string& server_name, const json& entry) {
  for (const char* member : {"command", "args"}) {
    if (!entry.is_object() || !entry.contains(member))
      throw std::runtime_error("Server '" + server_name + "' has no '" + member + "' in its configuration");
  }
  mcp::McpServerParams params;
  params.command = entry.at("command").get<std::string>();
  params.args = entry.at("args").get<std::vector<std::string>>();
  // Non-text environment values are passed as their JSON text, e.g. 3 becomes "3" and true becomes
  // "true". An "env" that is not an object is ignored.
  if (entry.contains("env") && entry.at("env").is_object()) {
    for (const auto& [name, value] : entry.at("env").items())
      params.env[name] = value.is_string() ? value.get<std::string>() : dump_json(value);
  }
  params.label = server_name;
  return params;
}

}  // namespace

MCPNode::MCPNode() : MCPNode(MCPNodeOptions{}) {}

// Anthropic is preferred over OpenAI when both keys are set. With neither key, or with a model
// that cannot be created, llm_ stays unset.
MCPNode::MCPNode(MCPNodeOptions options) : options_(std::move(options)) {
  // The node's first use reads the working directory's .env, never replacing what is set.
  load_dotenv_once();
  const std::string anthropic_key = environment().get_or("ANTHROPIC_API_KEY", "");
  const std::string openai_key = environment().get_or("OPENAI_API_KEY", "");
  llm::ModelConfig config;
  config.temperature = 0.2;
  if (!anthropic_key.empty()) {
    config.provider = "anthropic";
    config.model = "claude-3-7-sonnet-20250219";
    config.api_key = anthropic_key;
  } else if (!openai_key.empty()) {
    config.provider = "openai";
    config.model = "gpt-4o";
    config.api_key = openai_key;
  }
  if (config.provider.empty()) {
    logger()->warn("No LLM API keys found. MCP node will use basic heuristics for tool selection.");
  } else {
    llm::ModelResult made = llm::make_chat_model(config);
    if (made.ok()) {
      llm_ = made.model;
      logger()->info(config.provider == "anthropic"
                         ? "Using Anthropic Claude for intelligent MCP tool selection"
                         : "Using OpenAI GPT for intelligent MCP tool selection");
    } else {
      logger()->error("Could not create the selection model: {}", made.error);
    }
  }
  // Loading the configuration from the constructor means an unreadable file other than a missing
  // one, or a file without "mcpServers", makes construction throw.
  load_server_config();
}

// A destructor must not throw, so every failure of the final cleanup is swallowed.
MCPNode::~MCPNode() {
  try {
    cleanup_all_servers();
  } catch (...) {
  }
}

bool MCPNode::load_server_config(const std::string& config_path) {
  std::ifstream in(config_path);
  if (!in) {
    // A missing file only logs and returns false, leaving any earlier configuration in place.
    // Other open failures throw.
    if (errno == ENOENT) {
      logger()->error("Error loading server config from {}: [Errno 2] No such file or directory: '{}'",
                      config_path, config_path);
      return false;
    }
    throw std::runtime_error("cannot read " + config_path + ": " + std::strerror(errno));
  }
  std::stringstream text;
  text << in.rdbuf();
  json parsed;
  try {
    parsed = json::parse(text.str());
  } catch (const std::exception& e) {
    logger()->error("Error loading server config from {}: {}", config_path, e.what());
    // Invalid JSON is reported like a missing file: logged, false, and the earlier configuration
    // kept.
    return false;
  }
  if (!parsed.is_object() || !parsed.contains("mcpServers") || !parsed["mcpServers"].is_object())
    throw std::runtime_error("'mcpServers' is missing from " + config_path);
  // The server descriptions are rebuilt from the new configuration, so none from an earlier load
  // remain.
  server_config_ = std::move(parsed);
  logger()->info("Loaded server configurations: {}", mcp::name_list(configured_names()));
  server_descriptions_.clear();
  for (const std::string& name : configured_names())
    server_descriptions_.emplace_back(name, mcp::describe_server(name));
  return true;
}

std::vector<std::string> MCPNode::configured_names() const {
  std::vector<std::string> names;
  if (!server_config_) return names;
  for (const auto& item : (*server_config_)["mcpServers"].items()) names.push_back(item.key());
  return names;
}

bool MCPNode::is_active(const std::string& server_name) const {
  return std::any_of(active_servers_.begin(), active_servers_.end(),
                     [&](const auto& entry) { return entry.first == server_name; });
}

// Returns -1 for a server that is not active.
pid_t MCPNode::server_pid(const std::string& server_name) const {
  for (const auto& [name, active] : active_servers_)
    if (name == server_name) return active.session->server_pid();
  return -1;
}

mcp::McpResourceStack* MCPNode::stack_of(const std::string& server_name) {
  for (auto& [name, stack] : exit_stacks_)
    if (name == server_name) return &stack;
  return nullptr;
}

// Removes the stack without closing it. Callers close it first via cleanup_server where needed.
void MCPNode::drop_stack(const std::string& server_name) {
  std::erase_if(exit_stacks_, [&](const auto& entry) { return entry.first == server_name; });
}

McpConnectRecord MCPNode::connect_to_server(const std::string& server_name) {
  McpConnectRecord record;
  if (!server_config_) {
    record.error = "Server configuration not loaded";
    return record;
  }
  const json& servers = (*server_config_)["mcpServers"];
  if (!servers.contains(server_name)) {
    record.error = "Server '" + server_name + "' not found. Available servers: " + mcp::name_list(configured_names());
    return record;
  }
  // An already active server is not started again. Its tools are listed anew, and the last field
  // true marks this reuse, unlike the false of a fresh connection below.
  if (is_active(server_name)) {
    auto tools = list_tools(server_name);
    if (!tools) throw std::runtime_error(tools.error().message);
    return {std::nullopt, server_name, tools.value(), true};
  }
  const json& entry = servers.at(server_name);
  const mcp::McpServerParams params = start_parameters(server_name, entry);

  // A reconnect after a failed attempt gets a fresh stack, as the old one was closed.
  drop_stack(server_name);
  // The stack exists before the process starts, so cleanup_server, which returns early without a
  // stack, can still close whatever part of a failed start was pushed.
  exit_stacks_.emplace_back(server_name, mcp::McpResourceStack{});
  // One budget covers both initialisation and tool listing. With a 30 s limit and an
  // initialisation that takes 28 s, the tool listing gets 2 s.
  const auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                           std::chrono::duration<double>(options_.connect_timeout_seconds));
  std::optional<McpError> failure;
  try {
    auto transport = mcp::McpStdioTransport::start(params);
    if (!transport) {
      failure = transport.error();
    } else {
      std::shared_ptr<mcp::McpStdioTransport> started = transport.value();
      const double grace = options_.session.close_grace_seconds;
      // The transport is pushed before the session, so it is closed after it.
      stack_of(server_name)->push("transport", [started, grace] { started->close(grace); });
      auto session = std::make_shared<mcp::McpStdioSession>(started, options_.session);
      stack_of(server_name)->push("session", [session] { session->close(); });
      auto initialized = session->initialize(remaining_seconds(deadline));
      if (!initialized) {
        failure = initialized.error();
      } else {
        // The server becomes active before its tools are listed, so a listing failure goes through
        // cleanup_server, which also removes this entry.
        active_servers_.emplace_back(server_name, ActiveServer{session, entry});
        auto tools = session->list_tools(remaining_seconds(deadline));
        if (!tools) {
          failure = tools.error();
        } else {
          logger()->info("Connected to server '{}' with tools: {}", server_name,
                         mcp::name_list(tool_names(tools.value())));
          return {std::nullopt, server_name, tools.value(), false};
        }
      }
    }
  } catch (const std::exception& e) {
    // An exception counts as a protocol failure, so it is reported as "Failed to connect", not as
    // a time-out.
    failure = McpError{McpError::Kind::protocol, e.what()};
  }
  // Every path that reaches this point has set failure, so the dereference always has a value.
  if (failure->kind == McpError::Kind::timed_out) {
    logger()->error("Connection to server '{}' timed out", server_name);
    cleanup_server(server_name);
    record.error = "Connection to server '" + server_name + "' timed out after " +
                   seconds_text(options_.connect_timeout_seconds) + " seconds";
    return record;
  }
  logger()->error("Failed to connect to server '{}': {}", server_name, failure->message);
  cleanup_server(server_name);
  record.error = "Failed to connect to server '" + server_name + "': " + failure->message;
  return record;
}

mcp::McpResult<std::vector<McpTool>> MCPNode::list_tools(const std::string& server_name) {
  for (auto& [name, active] : active_servers_)
    if (name == server_name) return active.session->list_tools();
  // A server that is not active yields an empty list, not an error.
  return std::vector<McpTool>{};
}

McpCallRecord MCPNode::call_tool(const std::string& server_name, const std::string& tool_name,
                                 const json& tool_args) {
  McpCallRecord record;
  auto found = std::find_if(active_servers_.begin(), active_servers_.end(),
                            [&](const auto& entry) { return entry.first == server_name; });
  if (found == active_servers_.end()) {
    record.error = "Server '" + server_name + "' is not connected";
    return record;
  }
  auto result = found->second.session->call_tool(tool_name, tool_args);
  if (!result) {
    const std::string error = "Error executing tool " + tool_name + " on server " + server_name + ": " +
                              result.error().message;
    logger()->error("{}", error);
    record.error = error;
    return record;
  }
  // The error flag is deliberately not examined: a tool's own failure reads as its content.
  record.result = result.value().contains("content") ? result.value()["content"] : json::array();
  return record;
}

void MCPNode::cleanup_server(const std::string& server_name) {
  // A server without a stack has nothing to close, and this returns before touching the active
  // list.
  if (!stack_of(server_name)) return;
  try {
    std::erase_if(active_servers_, [&](const auto& entry) { return entry.first == server_name; });
    try {
      // Session first, then the transport, which ends the process.
      const std::vector<std::string> failures = stack_of(server_name)->close();
      if (!failures.empty()) {
        std::string joined;
        for (const std::string& failure : failures) joined += (joined.empty() ? "" : "; ") + failure;
        logger()->error("Error closing exit stack for server {}: {}", server_name, joined);
      }
    } catch (const std::exception& e) {
      logger()->error("Error closing exit stack for server {}: {}", server_name, e.what());
    }
    drop_stack(server_name);
  } catch (const std::exception& e) {
    logger()->error("Error during cleanup of server {}: {}", server_name, e.what());
    drop_stack(server_name);
  }
}

void MCPNode::cleanup_all_servers() {
  try {
    std::vector<std::string> names;
    // The names are copied first because cleanup_server erases entries from exit_stacks_, which
    // would invalidate a loop over it.
    for (const auto& entry : exit_stacks_) names.push_back(entry.first);
    for (const std::string& name : names) {
      try {
        cleanup_server(name);
      } catch (const std::exception& e) {
        logger()->error("Error cleaning up server {}: {}", name, e.what());
      }
    }
  } catch (const std::exception& e) {
    logger()->error("Unexpected error in cleanup_all_servers loop: {}", e.what());
  }
  // The lists are cleared even after logged failures, so no server is left recorded.
  exit_stacks_.clear();
  active_servers_.clear();
}

json MCPNode::use_mcp(const std::string& task) {
  if (!server_config_) return "Error: MCP server configuration not loaded";
  try {
    const std::optional<std::string> server_name = select_server_with_llm(task);
    if (!server_name) return "Error: No suitable MCP server found for this task";

    const McpConnectRecord connection = connect_to_server(*server_name);
    // A connection failure is a normal returned text, not an exception.
    if (connection.error) return "Error connecting to server: " + *connection.error;

    auto tools = list_tools(*server_name);
    if (!tools) throw std::runtime_error(tools.error().message);
    // An empty tool list ends the task here, before any tool choice.
    if (tools.value().empty()) return "Error: No tools available on server " + *server_name;

    const std::optional<McpTool> tool = select_tool_with_llm(*server_name, tools.value(), task);
    if (!tool) return "Error: Could not select an appropriate tool for this task";

    const json arguments = prepare_tool_arguments_with_llm(*tool, task);
    const McpCallRecord call = call_tool(*server_name, tool->name, arguments);
    if (call.error) {
      const std::string lowered = mcp::lower(*call.error);
      // Only the server named "filesystem" gets this hint, and only when the error mentions
      // permission or access, in any letter case.
      if (*server_name == "filesystem" &&
          (lowered.find("permission") != std::string::npos || lowered.find("access") != std::string::npos)) {
        const json& args = (*server_config_)["mcpServers"][*server_name]["args"];
        std::string paths;
        // The arguments from the third onward are listed as the server's paths. For example, args
        // ["-y", "pkg", "/a", "/b"] give "/a, /b".
        for (size_t i = 2; i < args.size(); ++i) {
          if (i > 2) paths += ", ";
          paths += args[i].is_string() ? args[i].get<std::string>() : dump_json(args[i]);
        }
        return "Error executing task: Permission denied when accessing the filesystem. The available paths for "
               "the filesystem server are: " + paths + ". Please specify one of these paths in your request.";
      }
      return "Error executing task: " + *call.error;
    }
    // On success the result is the tool's content array, or an empty array when the reply has
    // none.
    return call.result;
  } catch (const std::exception& e) {
    logger()->error("Unexpected error in use_mcp: {}", e.what());
    return std::string("An unexpected error occurred: ") + e.what();
  }
}

// Results from use_mcp are either JSON texts (errors) or content arrays, and callers tell them
// apart by type.
json MCPNode::run_mcp_task(const std::string& task) {
  try {
    json result;
    try {
      result = use_mcp(task);
    } catch (const std::exception& e) {
      logger()->error("Error executing MCP task: {}", e.what());
      result = std::string("Error: ") + e.what();
    }
    // Runs whatever happened above; it never replaces the result.
    try {
      cleanup_all_servers();
    } catch (const std::exception& e) {
      logger()->error("Error during final cleanup: {}", e.what());
    }
    return result;
  } catch (const std::exception& e) {
    logger()->error("Unexpected error running MCP task: {}", e.what());
    return std::string("Unexpected error: ") + e.what();
  }
}

namespace {

// Bytes behind a Base64 text, without decoding it.
std::size_t base64_size(const std::string& data) {
  // Counts at most two trailing '=' characters, and never more than the text length.
  std::size_t n = data.size(), pad = 0;
  while (pad < 2 && n > pad && data[n - 1 - pad] == '=') ++pad;
  // Four characters carry 3 bytes, and each padding character removes one. Unpadded leftovers
  // carry one byte less than their count. An 8-character text ending in one '=' gives 6 - 1 = 5
  // bytes; an unpadded 7-character text gives 3 + 2 = 5.
  return n / 4 * 3 + (n % 4 ? n % 4 - 1 : 0) - (n % 4 ? 0 : pad);
}

std::string text_member(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A content item that is not text, as one short line: its type, the MIME type, the address and
// the size of any binary payload. Raw Base64 would only flood the model's context.
std::string summarise_content(const json& item) {
  if (!item.is_object()) return dump_json(item);
  // An embedded resource object is read in place of the item, but the type always comes from the
  // outer item.
  const json& inner = item.contains("resource") && item["resource"].is_object() ? item["resource"] : item;
  // An embedded resource that carries text returns that text itself instead of a summary.
  if (&inner != &item && inner.contains("text") && inner["text"].is_string()) return inner["text"].get<std::string>();
  std::string type = text_member(item, "type");
  std::vector<std::string> parts;
  for (const char* key : {"mimeType", "uri", "name"}) {
    std::string v = text_member(inner, key);
    // The name is added only when neither the MIME type nor the address produced a part.
    if (!v.empty() && !(key == std::string("name") && !parts.empty())) parts.push_back(v);
  }
  for (const char* key : {"data", "blob"}) {
    std::string v = text_member(inner, key);
    if (!v.empty()) parts.push_back(std::to_string(base64_size(v)) + " bytes");
  }
  // For example, {"type": "image", "mimeType": "image/png", "data": <8 characters ending in one
  // '='>} becomes "[image: image/png, 5 bytes]". An item without a type reads "[content...]".
  std::string text = "[" + (type.empty() ? std::string("content") : type);
  for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? ", " : ": ") + parts[i];
  return text + "]";
}

}  // namespace

// A text is returned as it is, and any other non-array value as its JSON text. Array items are
// joined with newlines: text items give their text, and every other item gives its summary line.
std::string mcp_result_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (!value.is_array()) return dump_json(value);
  std::string text;
  for (size_t i = 0; i < value.size(); ++i) {
    const json& item = value[i];
    if (i) text += '\n';
    if (item.is_object() && item.value("type", "") == "text" && item.contains("text") && item["text"].is_string())
      text += item["text"].get<std::string>();
    else
      text += summarise_content(item);
  }
  return text;
}

}  // namespace vantrel
