#pragma once
// Values that cross the MCP client's boundary: how to start a server, what a tool looks like,
// and the error value every operation returns instead of throwing.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.hpp"

namespace vantrel::mcp {

// The protocol revision offered in the handshake, and every revision accepted in the answer.
inline constexpr const char* kOfferedProtocolVersion = "2025-06-18";
inline const std::vector<std::string>& supported_protocol_versions() {
  static const std::vector<std::string> versions = {"2025-06-18", "2025-03-26", "2024-11-05"};
  return versions;
}

// JSON-RPC error codes we send or look at.
inline constexpr int kMethodNotFound = -32601;

struct McpServerParams {
  std::string command;  // looked up on PATH unless it contains '/'
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // added to (and overriding) our own environment
  std::string label;  // names the server in log lines; the command when empty
};

struct McpTool {
  std::string name;
  std::string description;  // empty when the server sent none
  json input_schema;        // as the server sent it; null when absent
};

struct McpError {
  enum class Kind {
    start_failed,      // the program could not be started
    timed_out,         // no answer before the deadline
    connection_closed, // the server ended its output (exited or crashed)
    protocol,          // the server broke the protocol (bad answer, unsupported version)
    rpc_error,         // the server answered with a JSON-RPC error; see code and data
    not_connected,     // the session is closed or was never opened
  };
  Kind kind = Kind::protocol;
  // For rpc_error exactly the server's message, since callers search it for words such as
  // "access"; for the other kinds a sentence of our own.
  std::string message;
  int code = 0;  // JSON-RPC code for rpc_error
  json data;     // JSON-RPC error data, when the server sent some
};

// Either a value or an McpError.
template <typename T>
class McpResult {
 public:
  McpResult(T value) : state_(std::move(value)) {}             // NOLINT: implicit by design
  McpResult(McpError error) : state_(std::move(error)) {}      // NOLINT
  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }
  T* operator->() { return &value(); }
  const McpError& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, McpError> state_;
};

}  // namespace vantrel::mcp
