#pragma once
// The MCP node: runs one plain-language task as one MCP tool call. It reads the server table
// `servers_config.json` from the working directory, picks a server, starts it over stdio,
// picks a tool and writes its arguments (through the selection model when an API key is set,
// else by word matching), calls the tool and closes every server it opened.
//
// A node lives for one task and belongs to the task's thread; all calls block on that thread.
// run_mcp_task() never throws and always closes what was opened. The other operations report
// failures as values too, except where noted.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "llm/chat_model.hpp"
#include "nodes/mcp/mcp_resource_stack.hpp"
#include "nodes/mcp/mcp_selection.hpp"
#include "nodes/mcp/mcp_stdio_session.hpp"
#include "nodes/mcp/mcp_types.hpp"

namespace vantrel {

struct MCPNodeOptions {
  // Limit on starting a server, the handshake and the first tool listing together.
  double connect_timeout_seconds = 30.0;
  mcp::McpSessionOptions session;
};

// connect_to_server's answer: `error`, or the server's tools.
struct McpConnectRecord {
  std::optional<std::string> error;
  std::string server_name;
  std::vector<mcp::McpTool> tools;
  bool already_connected = false;
};

// call_tool's answer: `error`, or the content list of the tool's result as the server sent it.
struct McpCallRecord {
  std::optional<std::string> error;
  json result;
};

class MCPNode {
 public:
  struct ActiveServer {
    std::shared_ptr<mcp::McpStdioSession> session;
    json config;  // the server's table entry
  };

  // Chooses the selection model from ANTHROPIC_API_KEY / OPENAI_API_KEY and loads the table.
  // Throws std::runtime_error when the table parses but has no `mcpServers` object or cannot
  // be read for a reason other than its absence; callers report that as their own failure.
  MCPNode();
  explicit MCPNode(MCPNodeOptions options);
  ~MCPNode();  // cleanup_all_servers()
  MCPNode(const MCPNode&) = delete;
  MCPNode& operator=(const MCPNode&) = delete;

  // A missing file or text that is not JSON is logged and leaves no table (false).
  bool load_server_config(const std::string& config_path = "servers_config.json");

  // Throws std::runtime_error when the entry lacks `command` or `args` (nothing opened then).
  McpConnectRecord connect_to_server(const std::string& server_name);
  // Empty when the server is not active; a failed listing is an error.
  mcp::McpResult<std::vector<mcp::McpTool>> list_tools(const std::string& server_name);
  McpCallRecord call_tool(const std::string& server_name, const std::string& tool_name,
                          const json& tool_args);
  void cleanup_server(const std::string& server_name);
  void cleanup_all_servers();

  std::optional<std::string> select_server_with_llm(const std::string& task);
  std::optional<std::string> _select_server_with_heuristics(const std::string& task) const;
  std::optional<mcp::McpTool> select_tool_with_llm(const std::string& server_name,
                                                   const std::vector<mcp::McpTool>& tools,
                                                   const std::string& task);
  std::optional<mcp::McpTool> _select_tool_with_heuristics(const std::vector<mcp::McpTool>& tools,
                                                           const std::string& task) const;
  json prepare_tool_arguments_with_llm(const mcp::McpTool& tool, const std::string& task);

  // The tool result's content list, or an error text.
  json use_mcp(const std::string& task);
  // use_mcp, then closing every server whatever happened. Never throws.
  json run_mcp_task(const std::string& task);

  const std::optional<json>& server_config() const { return server_config_; }
  const mcp::ServerDescriptions& server_descriptions() const { return server_descriptions_; }
  bool has_llm() const { return llm_ != nullptr; }
  bool is_active(const std::string& server_name) const;
  size_t active_count() const { return active_servers_.size(); }
  size_t exit_stack_count() const { return exit_stacks_.size(); }
  // The server process of an active server, or -1.
  pid_t server_pid(const std::string& server_name) const;

 private:
  std::vector<std::string> configured_names() const;
  std::string ask(const std::string& prompt, bool& ok);
  mcp::McpResourceStack* stack_of(const std::string& server_name);
  void drop_stack(const std::string& server_name);

  MCPNodeOptions options_;
  std::optional<json> server_config_;
  std::vector<std::pair<std::string, ActiveServer>> active_servers_;
  // In order of opening, so the final clean-up closes servers in that order.
  std::vector<std::pair<std::string, mcp::McpResourceStack>> exit_stacks_;
  std::shared_ptr<llm::ChatModel> llm_;
  mcp::ServerDescriptions server_descriptions_;
};

// How a node answer reads as text: a text as it is; a content list as its text items' texts
// joined by line feeds, other items as compact JSON; anything else as compact JSON.
std::string mcp_result_text(const json& value);

}  // namespace vantrel
