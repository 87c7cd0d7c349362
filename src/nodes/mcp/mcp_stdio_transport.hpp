#pragma once
// The server process of one MCP connection and the newline-delimited JSON stream over its
// standard input and output. Its standard error goes to our log at debug level, line by line,
// and never mixes with the messages. Closing ends the process in steps (close its input, wait,
// SIGTERM, SIGKILL) and reaps it, so nothing of it outlives close() or the destructor.
//
// One transport belongs to one thread (the task's); it is not meant to be shared.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/process.hpp"
#include "nodes/mcp/mcp_types.hpp"

namespace vantrel::mcp {

using SteadyDeadline = std::optional<std::chrono::steady_clock::time_point>;  // nullopt: none

// A deadline `seconds` from now; nullopt stays without limit.
SteadyDeadline deadline_in(std::optional<double> seconds);

class McpStdioTransport {
 public:
  struct Incoming {
    enum class Status { message, timed_out, closed } status;
    json message;  // an object or an array (a batch) for `message`
  };

  // Starts the server; on failure nothing is left running.
  static McpResult<std::shared_ptr<McpStdioTransport>> start(const McpServerParams& params);
  ~McpStdioTransport();
  McpStdioTransport(const McpStdioTransport&) = delete;
  McpStdioTransport& operator=(const McpStdioTransport&) = delete;

  // Writes one message as one line; false when the server no longer reads its input, the
  // transport is closed, or the deadline passes with the pipe still full.
  bool send(const json& message, SteadyDeadline deadline = std::nullopt);
  // The next JSON message from the server. Lines that are not a JSON object or array are
  // logged at debug level and skipped.
  Incoming receive(SteadyDeadline deadline);
  // How the server ended, when it has ended within `wait_seconds`; reaps it.
  std::optional<ProcessResult> exit_status(double wait_seconds);
  // Ends the server (see above) and reaps it. Idempotent; returns how it ended.
  ProcessResult close(double grace_seconds);

  bool is_closed() const { return closed_; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  const std::string& label() const { return label_; }

 private:
  McpStdioTransport(std::string label) : label_(std::move(label)) {}

  std::string label_;
  std::unique_ptr<ChildProcess> process_;
  std::optional<ProcessResult> ended_;
  bool closed_ = false;
};

}  // namespace vantrel::mcp
