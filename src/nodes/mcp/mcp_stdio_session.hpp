#pragma once
// An MCP client session over a server's standard input and output: JSON-RPC 2.0, one message
// per line. Calls block on the caller's thread until the answer arrives, the deadline passes
// or the server goes away; while waiting, the session answers the server's own requests
// (`ping` with an empty result, everything else with "Method not found", since we declare no
// client capabilities) and ignores its notifications. Nothing throws: every operation returns
// its value or an McpError.
//
// A session belongs to one task's thread. Typical use:
//   auto session = McpStdioSession::connect(params, 30.0);
//   if (!session) report(session.error().message);
//   auto tools = session.value()->list_tools();
//   auto result = session.value()->call_tool("echo", {{"message", "hi"}});
//   session.value()->close();
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "nodes/mcp/mcp_stdio_transport.hpp"
#include "nodes/mcp/mcp_types.hpp"

namespace vantrel::mcp {

struct McpSessionOptions {
  std::string client_name = "vantrel-client";  // sent as clientInfo in the handshake
  std::string client_version = "1.0.0";
  // Closing waits this long after closing the server's input, and again after SIGTERM.
  double close_grace_seconds = 2.0;
};

class McpStdioSession {
 public:
  // Starts the server and completes the handshake within `timeout_seconds`. On any failure
  // the server process has already been ended and reaped.
  static McpResult<std::unique_ptr<McpStdioSession>> connect(const McpServerParams& params,
                                                             double timeout_seconds,
                                                             McpSessionOptions options = {});

  // A session on a transport started separately (for callers that keep the transport and the
  // session as two resources); call initialize() before anything else.
  explicit McpStdioSession(std::shared_ptr<McpStdioTransport> transport,
                           McpSessionOptions options = {});
  ~McpStdioSession();  // close()
  McpStdioSession(const McpStdioSession&) = delete;
  McpStdioSession& operator=(const McpStdioSession&) = delete;

  // The handshake: `initialize` offering kOfferedProtocolVersion, a check of the version the
  // server chose, then `notifications/initialized`. Returns the server's initialize result.
  McpResult<json> initialize(std::optional<double> timeout_seconds);
  // Every tool, following `nextCursor` through all pages, in the order received. One
  // deadline covers all pages; nullopt waits without limit.
  McpResult<std::vector<McpTool>> list_tools(std::optional<double> timeout_seconds = std::nullopt);
  // The tool's result object as sent (`content` list, `isError`, maybe `structuredContent`).
  // A tool failure is a result with isError true; a JSON-RPC error becomes an McpError of
  // kind rpc_error with the server's code and message.
  McpResult<json> call_tool(const std::string& name, const json& arguments,
                            std::optional<double> timeout_seconds = std::nullopt);
  // Ends the server process (see McpStdioTransport::close). Idempotent.
  void close();

  bool is_open() const { return transport_ && !transport_->is_closed(); }
  const std::string& protocol_version() const { return protocol_version_; }
  const json& server_info() const { return server_info_; }
  const json& server_capabilities() const { return server_capabilities_; }
  pid_t server_pid() const { return transport_ ? transport_->pid() : -1; }

 private:
  // `timeout_seconds` only names the limit in the time-out text; `deadline` enforces it.
  McpResult<json> handshake(SteadyDeadline deadline, std::optional<double> timeout_seconds);
  McpResult<json> request(const std::string& method, json params, SteadyDeadline deadline,
                          std::optional<double> timeout_seconds);
  // Handles one incoming message while waiting for `id`; returns the answer when it is one.
  std::optional<McpResult<json>> handle(const json& message, const json& id,
                                        const std::string& method);
  void answer_server_request(const json& message);
  McpError connection_closed(const std::string& method);

  std::shared_ptr<McpStdioTransport> transport_;
  McpSessionOptions options_;
  long long next_id_ = 0;
  bool initialized_ = false;
  std::string protocol_version_;
  json server_info_;
  json server_capabilities_;
};

}  // namespace vantrel::mcp
