/*
 * Runs a JSON-RPC client session over a stdio transport to one MCP server. connect starts the
 * process, performs the initialize handshake and sends the initialized notification; only then
 * does request accept other methods. Each request sends one message with a fresh id and reads
 * incoming messages until its answer arrives, the connection closes or the deadline passes. Server
 * requests met along the way are answered (ping) or refused, notifications are logged and stray
 * answers are ignored. Failures come back as McpError values of a kind, and close stops the
 * transport with the configured grace period.
 */
#include "nodes/mcp/mcp_stdio_session.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "core/log.hpp"

namespace vantrel::mcp {

namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("MCPClient"); }

McpError error_of(McpError::Kind kind, std::string message) {
  // Code 0 and null data: only rpc_error answers built in handle carry the server's own code and
  // data.
  return McpError{kind, std::move(message), 0, nullptr};
}

std::string format_seconds(double seconds) {
  // std::to_string prints six decimals, so trailing zeros and then a bare point are trimmed: 30.0
  // → "30.000000" → "30." → "30", and 0.25 → "0.25".
  std::string text = std::to_string(seconds);
  text.erase(text.find_last_not_of('0') + 1);
  if (text.back() == '.') text.pop_back();
  return text;
}

bool has_id(const json& message) {
  auto id = message.find("id");
  // Only string or number ids count as server requests to be answered; a message with a method and
  // any other id is logged as a notification.
  return id != message.end() && (id->is_string() || id->is_number());
}

std::string text_member(const json& object, const char* name) {
  auto member = object.find(name);
  // Absent or non-string members read as empty text.
  return member != object.end() && member->is_string() ? member->get<std::string>() : "";
}

}  // namespace

McpResult<std::unique_ptr<McpStdioSession>> McpStdioSession::connect(const McpServerParams& params,
                                                                     double timeout_seconds,
                                                                     McpSessionOptions options) {
  // The deadline is fixed before the process starts, so start-up time counts against the same
  // limit as the handshake.
  const SteadyDeadline deadline = deadline_in(timeout_seconds);
  auto transport = McpStdioTransport::start(params);
  if (!transport) return transport.error();
  auto session = std::make_unique<McpStdioSession>(std::move(transport.value()), options);
  auto handshake = session->handshake(deadline, timeout_seconds);
  if (!handshake) {
    // A failed handshake closes the session at once, so the started process is stopped before the
    // error is returned.
    session->close();
    return handshake.error();
  }
  return session;
}

McpStdioSession::McpStdioSession(std::shared_ptr<McpStdioTransport> transport,
                                 McpSessionOptions options)
    : transport_(std::move(transport)), options_(std::move(options)) {}

McpStdioSession::~McpStdioSession() { close(); }

void McpStdioSession::close() {
  // Once the transport reports closed, later calls do nothing, so the destructor after an explicit
  // close stops nothing twice.
  if (transport_ && !transport_->is_closed()) transport_->close(options_.close_grace_seconds);
}

McpResult<json> McpStdioSession::initialize(std::optional<double> timeout_seconds) {
  return handshake(deadline_in(timeout_seconds), timeout_seconds);
}

McpResult<json> McpStdioSession::handshake(SteadyDeadline deadline,
                                           std::optional<double> timeout_seconds) {
  if (!is_open()) return error_of(McpError::Kind::not_connected, "Session is not connected");
  // The client offers one protocol version and declares no capabilities; the version the server
  // chooses must be in the supported list or the handshake fails.
  json params = {{"protocolVersion", kOfferedProtocolVersion},
                 {"capabilities", json::object()},
                 {"clientInfo",
                  {{"name", options_.client_name}, {"version", options_.client_version}}}};
  auto answer = request("initialize", std::move(params), deadline, timeout_seconds);
  if (!answer) return answer;
  const json& result = answer.value();
  const std::string version = text_member(result, "protocolVersion");
  const auto& supported = supported_protocol_versions();
  // A server that sends no protocolVersion reads as an empty version and fails with "(none)" in
  // the message.
  if (std::find(supported.begin(), supported.end(), version) == supported.end()) {
    return error_of(McpError::Kind::protocol,
                    "Unsupported protocol version from the server: " +
                        (version.empty() ? std::string("(none)") : version));
  }
  protocol_version_ = version;
  // serverInfo and capabilities default to empty objects when the server omits them.
  server_info_ = result.value("serverInfo", json::object());
  server_capabilities_ = result.value("capabilities", json::object());
  if (!transport_->send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}},
                        deadline)) {
    return connection_closed("notifications/initialized");
  }
  // initialized_ is set only after the initialized notification has been sent; until then request
  // refuses every method except initialize.
  initialized_ = true;
  logger()->debug("[{}] session open with {} {} (protocol {})", transport_->label(),
                  text_member(server_info_, "name"), text_member(server_info_, "version"),
                  version);
  return answer;
}

McpResult<std::vector<McpTool>> McpStdioSession::list_tools(std::optional<double> timeout_seconds) {
  const SteadyDeadline deadline = deadline_in(timeout_seconds);
  std::vector<McpTool> tools;
  std::set<std::string> cursors_seen;
  std::optional<std::string> cursor;
  while (true) {
    json params = json::object();
    if (cursor) params["cursor"] = *cursor;
    // Every page shares the deadline set before the loop, so the limit bounds the whole listing,
    // not each page.
    auto page = request("tools/list", std::move(params), deadline, timeout_seconds);
    if (!page) return page.error();
    auto listed = page.value().find("tools");
    if (listed == page.value().end() || !listed->is_array()) {
      return error_of(McpError::Kind::protocol, "Invalid tools/list answer: no tools list");
    }
    for (const json& tool : *listed) {
      // One malformed tool fails the whole listing, discarding the tools gathered from earlier
      // pages; a missing description becomes empty text and a missing schema becomes null.
      if (!tool.is_object() || !tool.contains("name") || !tool["name"].is_string()) {
        return error_of(McpError::Kind::protocol, "Invalid tools/list answer: a tool without name");
      }
      tools.push_back(McpTool{tool["name"].get<std::string>(), text_member(tool, "description"),
                              tool.value("inputSchema", json())});
    }
    auto next = page.value().find("nextCursor");
    // A missing or non-string nextCursor ends the listing with everything gathered so far.
    if (next == page.value().end() || !next->is_string()) return tools;
    // A server that hands out the same cursor again would keep us here forever.
    if (!cursors_seen.insert(next->get<std::string>()).second) {
      return error_of(McpError::Kind::protocol, "Invalid tools/list answer: repeated cursor");
    }
    cursor = next->get<std::string>();
  }
}

McpResult<json> McpStdioSession::call_tool(const std::string& name, const json& arguments,
                                           std::optional<double> timeout_seconds) {
  json params = {{"name", name}, {"arguments", arguments}};
  auto answer =
      request("tools/call", std::move(params), deadline_in(timeout_seconds), timeout_seconds);
  if (!answer) return answer;
  auto content = answer.value().find("content");
  // The whole result object is returned; the check only requires that its content member is a
  // list.
  if (content == answer.value().end() || !content->is_array()) {
    return error_of(McpError::Kind::protocol, "Invalid tools/call answer: no content list");
  }
  return answer;
}

McpResult<json> McpStdioSession::request(const std::string& method, json params,
                                         SteadyDeadline deadline,
                                         std::optional<double> timeout_seconds) {
  if (!is_open()) return error_of(McpError::Kind::not_connected, "Session is not connected");
  if (!initialized_ && method != "initialize") {
    return error_of(McpError::Kind::not_connected, "Session is not initialized");
  }
  // Ids come from a per-session counter that is post-incremented, so each request carries an id no
  // earlier request of this session used.
  const json id = next_id_++;
  const json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
  // A failed send is reported as a closed connection, with the server's exit status when it has
  // already ended.
  if (!transport_->send(message, deadline)) return connection_closed(method);
  while (true) {
    auto incoming = transport_->receive(deadline);
    if (incoming.status == McpStdioTransport::Incoming::Status::closed) {
      return connection_closed(method);
    }
    if (incoming.status == McpStdioTransport::Incoming::Status::timed_out) {
      // The handshake itself must not be cancelled; any other request is, so the server can
      // stop working on it.
      if (method != "initialize") {
        // The request's own deadline has already passed, so the cancellation gets a separate
        // 0.1-second limit; whether it was sent is not checked.
        transport_->send({{"jsonrpc", "2.0"},
                          {"method", "notifications/cancelled"},
                          {"params", {{"requestId", id}, {"reason", "timed out"}}}},
                         deadline_in(0.1));
      }
      return error_of(McpError::Kind::timed_out,
                      "Timed out after " + format_seconds(timeout_seconds.value_or(0)) +
                          " seconds waiting for the answer to " + method);
    }
    if (incoming.message.is_array()) {  // a batch: look at each member in turn
      // The first member that is this request's answer ends the wait; server requests earlier in
      // the batch have been answered by then, and later members are not looked at.
      for (const json& member : incoming.message) {
        if (auto answer = handle(member, id, method)) return *answer;
      }
    } else if (auto answer = handle(incoming.message, id, method)) {
      return *answer;
    }
  }
}

std::optional<McpResult<json>> McpStdioSession::handle(const json& message, const json& id,
                                                       const std::string& method) {
  // Non-object messages, including scalar members of a batch, are skipped.
  if (!message.is_object()) return std::nullopt;
  const std::string label = transport_->label();
  // A message with a method comes from the server: with an id it is a request that needs a reply,
  // without one it is a notification.
  if (message.contains("method")) {
    if (has_id(message)) {
      answer_server_request(message);
    } else {
      logger()->debug("[{}] notification {}", label, text_member(message, "method"));
    }
    return std::nullopt;
  }
  auto answer_id = message.find("id");
  // Ids are compared as JSON values, so an answer id of 3 matches a request id of 3 but not "3".
  if (answer_id == message.end() || *answer_id != id) {
    logger()->debug("[{}] ignoring an answer that matches no waiting request", label);
    return std::nullopt;
  }
  if (auto error = message.find("error"); error != message.end()) {
    // An error member takes precedence over any result in the same message.
    McpError failure{McpError::Kind::rpc_error, "", 0, nullptr};
    if (error->is_object()) {
      failure.message = text_member(*error, "message");
      if (auto code = error->find("code"); code != error->end() && code->is_number_integer()) {
        failure.code = code->get<int>();
      }
      failure.data = error->value("data", json());
    }
    // An error that is not an object, or that has an empty message, gets a generic text naming the
    // method.
    if (failure.message.empty()) failure.message = "The server answered " + method + " with an error";
    return McpResult<json>(std::move(failure));
  }
  auto result = message.find("result");
  // A result that is missing or not an object, null for example, is a protocol error.
  if (result == message.end() || !result->is_object()) {
    return McpResult<json>(
        error_of(McpError::Kind::protocol, "Invalid answer to " + method + ": no result object"));
  }
  return McpResult<json>(*result);
}

void McpStdioSession::answer_server_request(const json& message) {
  const std::string method = text_member(message, "method");
  // The server's id is echoed back unchanged, whether it is a string or a number.
  json answer = {{"jsonrpc", "2.0"}, {"id", message["id"]}};
  if (method == "ping") {
    answer["result"] = json::object();
  } else {
    // We declare no client capabilities (roots, sampling, elicitation), so nothing else is ours.
    logger()->debug("[{}] refusing the server's request {}", transport_->label(), method);
    answer["error"] = {{"code", kMethodNotFound}, {"message", "Method not found"}};
  }
  // The reply gets its own one-second limit, and a failed send is not reported.
  transport_->send(answer, deadline_in(1.0));
}

McpError McpStdioSession::connection_closed(const std::string& method) {
  std::string text = "Connection closed while waiting for the answer to " + method;
  // A crashed server has usually exited by now; its exit tells the reader what happened.
  if (auto ended = transport_->exit_status(0.2)) text += " (the server ended: " + ended->describe() + ")";
  logger()->debug("[{}] {}", transport_->label(), text);
  return error_of(McpError::Kind::connection_closed, text);
}

}  // namespace vantrel::mcp
