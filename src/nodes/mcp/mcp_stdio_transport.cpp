/*
 * Runs one MCP server process and its newline-delimited JSON stream. start builds a ChildProcess
 * from the server parameters and sends its stderr lines to the debug log. send writes each message
 * as one compact line, and receive reads lines until one parses as a JSON object or array. close
 * and exit_status reap the process and cache how it ended in ended_. Deadlines are absolute
 * steady-clock points, turned into remaining seconds before each pipe call, so a loop of reads
 * shares one limit. Once closed_ is set, send and receive return at once without touching the
 * process.
 */
#include "nodes/mcp/mcp_stdio_transport.hpp"

#include <utility>

#include "core/log.hpp"

namespace vantrel::mcp {

namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("MCPClient"); }

// A deadline already past gives 0.0 rather than a negative count.
std::optional<double> seconds_until(SteadyDeadline deadline) {
  if (!deadline) return std::nullopt;
  const std::chrono::duration<double> left = *deadline - std::chrono::steady_clock::now();
  return left.count() > 0 ? left.count() : 0.0;
}

// A 250-character line is logged as its first 200 characters plus "...".
std::string shorten(const std::string& text) {
  constexpr size_t kMax = 200;
  return text.size() <= kMax ? text : text.substr(0, kMax) + "...";
}

}  // namespace

// Fractional seconds survive: 1.5 becomes 1.5 s in the clock's tick, truncated by duration_cast.
SteadyDeadline deadline_in(std::optional<double> seconds) {
  if (!seconds) return std::nullopt;
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
             std::chrono::duration<double>(*seconds));
}

McpResult<std::shared_ptr<McpStdioTransport>> McpStdioTransport::start(
    const McpServerParams& params) {
  // The constructor is private, so make_shared cannot reach it and the pointer is built with new.
  std::shared_ptr<McpStdioTransport> transport(
      new McpStdioTransport(params.label.empty() ? params.command : params.label));
  ProcessCommand command;
  command.argv.push_back(params.command);
  command.argv.insert(command.argv.end(), params.args.begin(), params.args.end());
  command.environment_additions = params.env;
  // The handler outlives nothing: the process joins its stderr thread before it goes away.
  auto log = logger();
  // The label is copied into the handler by value, so the handler holds no reference to the
  // transport.
  std::string label = transport->label_;
  transport->process_ = std::make_unique<ChildProcess>(
      command, StderrMode::keep_tail,
      [log, label](const std::string& line) { log->debug("[{}] stderr: {}", label, line); });
  if (const auto& error = transport->process_->start_error()) {
    // Marking the transport closed makes send and receive refuse at once after a failed start.
    transport->closed_ = true;
    return McpError{McpError::Kind::start_failed,
                    "Could not start MCP server '" + params.command + "': " + *error, 0,
                    nullptr};
  }
  log->debug("[{}] started server process {}", label, transport->process_->pid());
  return transport;
}

McpStdioTransport::~McpStdioTransport() { close(2.0); }

bool McpStdioTransport::send(const json& message, SteadyDeadline deadline) {
  if (closed_) return false;
  // The compact form never contains a raw line feed, so one message stays one line.
  return process_->write_stdin(dump_json(message) + "\n", seconds_until(deadline));
}

McpStdioTransport::Incoming McpStdioTransport::receive(SteadyDeadline deadline) {
  if (closed_) return {Incoming::Status::closed, {}};
  // The remaining time is recomputed on each pass, so skipped lines count against the same
  // deadline.
  while (true) {
    auto line = process_->read_stdout_line(seconds_until(deadline));
    using Status = ChildProcess::LineRead::Status;
    if (line.status == Status::timed_out) return {Incoming::Status::timed_out, {}};
    if (line.status == Status::end_of_stream) return {Incoming::Status::closed, {}};
    // Blank or whitespace-only lines are skipped without a log line.
    if (line.text.find_first_not_of(" \t") == std::string::npos) continue;
    json message = parse_json_or_discarded(line.text);
    if (message.is_object() || message.is_array()) {
      return {Incoming::Status::message, std::move(message)};
    }
    logger()->debug("[{}] skipping a line that is not a JSON-RPC message: {}", label_,
                    shorten(line.text));
  }
}

std::optional<ProcessResult> McpStdioTransport::exit_status(double wait_seconds) {
  // The cached ended_ stops later calls from waiting again, and after close process_ is null, so
  // only the cached value is returned.
  if (!ended_ && process_ && process_->pid() >= 0) ended_ = process_->wait(wait_seconds);
  return ended_;
}

ProcessResult McpStdioTransport::close(double grace_seconds) {
  if (process_) {
    // Only a process that really started gets an end line in the log.
    const bool started = !process_->start_error();
    ended_ = process_->terminate(grace_seconds);  // the known exit when already reaped
    process_.reset();  // joins the stderr thread and closes every pipe now, not at destruction
    if (started) logger()->debug("[{}] server process ended: {}", label_, ended_->describe());
  }
  // A second close finds process_ null and only returns the cached result, or a default
  // ProcessResult when none was recorded.
  closed_ = true;
  return ended_.value_or(ProcessResult{});
}

}  // namespace vantrel::mcp
