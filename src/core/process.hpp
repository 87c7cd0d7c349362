#pragma once
// Child processes without a shell. Each child runs in a session (and process group) of its
// own, so a time-out or termination reaches everything it started. The environment comes from
// environment().snapshot() plus the caller's additions; `environ` is never read after start-up.
// Every descriptor created here is close-on-exec, and every child is reaped.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vantrel {

struct ProcessCommand {
  // argv[0] names the program: a path when it contains '/', otherwise looked up on the PATH of
  // the child's environment.
  std::vector<std::string> argv;
  std::optional<std::filesystem::path> working_directory;
  std::map<std::string, std::string> environment_additions;  // override inherited values
};

enum class ProcessOutcome {
  exited,           // see exit_code
  killed,           // ended by a signal it did not expect; see signal
  timed_out,        // we ended it (and its group) after the time-out
  failed_to_start,  // see error
};

struct ProcessResult {
  ProcessOutcome outcome = ProcessOutcome::failed_to_start;
  int exit_code = -1;  // for `exited`
  int signal = 0;      // for `killed`, and the signal that ended a timed-out child
  std::string stdout_text;
  std::string stderr_text;
  std::string error;  // for `failed_to_start`

  bool succeeded() const { return outcome == ProcessOutcome::exited && exit_code == 0; }
  // "exit code 2", "killed by signal 9", "timed out", "failed to start: ...".
  std::string describe() const;
};

struct RunOptions {
  std::string stdin_text;                 // written to the child, then its stdin is closed
  std::optional<double> timeout_seconds;  // nullopt: wait as long as it takes
  double kill_grace_seconds = 2.0;        // between SIGTERM and SIGKILL after a time-out
};

// Runs to completion, collecting stdout and stderr concurrently.
ProcessResult run_process(const ProcessCommand& command, const RunOptions& options = {});

// The executable file `name` resolves to on `path_value` (a PATH text), or nullopt. A name
// containing '/' is returned as it is when it is executable. Without `path_value` the PATH of
// environment() is used.
std::optional<std::filesystem::path> find_program(
    std::string_view name, std::optional<std::string> path_value = std::nullopt);

enum class StderrMode {
  keep_tail,  // read on a thread of its own; the last 64 KiB are kept (stderr_tail())
  inherit,    // the child writes to our stderr
  discard,    // /dev/null
};

// A running child for conversation over its stdin and stdout. One thread may write while
// another reads; the other members belong to the owning thread.
class ChildProcess {
 public:
  struct LineRead {
    enum class Status { line, timed_out, end_of_stream } status;
    std::string text;  // the line without its '\n' (and '\r')
  };

  // Receives each stderr line (without '\n' and '\r') on the draining thread, in keep_tail mode.
  using StderrLineHandler = std::function<void(const std::string& line)>;

  // Starts the child; check start_error() before use.
  explicit ChildProcess(const ProcessCommand& command,
                        StderrMode stderr_mode = StderrMode::keep_tail,
                        StderrLineHandler on_stderr_line = {});
  ~ChildProcess();  // terminate() unless already finished
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  const std::optional<std::string>& start_error() const { return start_error_; }
  pid_t pid() const { return pid_; }

  // Writes all of `data`; false when stdin is closed, the child stopped reading, or the time-out
  // ran out first.
  bool write_stdin(std::string_view data, std::optional<double> timeout_seconds = std::nullopt);
  void close_stdin();
  // The next stdout line; waits at most `timeout_seconds` (nullopt: without limit).
  LineRead read_stdout_line(std::optional<double> timeout_seconds = std::nullopt);
  std::string stderr_tail() const;

  // The exit once the child has ended, else nullopt; waits up to `timeout_seconds`. Reaping it
  // also kills what it left running in its process group.
  std::optional<ProcessResult> wait(double timeout_seconds = 0);
  // Ends the child politely: close stdin and wait `grace_seconds`, then SIGTERM to its group
  // and wait again, then SIGKILL. Returns how it ended. Idempotent.
  ProcessResult terminate(double grace_seconds = 2.0);

 private:
  void drain_stderr();
  void forward_stderr_lines(const std::string& chunk, bool last);
  void stop_stderr_thread();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::optional<std::string> start_error_;
  std::optional<ProcessResult> exit_;
  int stop_read_fd_ = -1;  // wakes the stderr thread at shutdown
  int stop_write_fd_ = -1;
  std::string stdout_buffer_;
  std::mutex stdin_mutex_;
  mutable std::mutex stderr_mutex_;
  std::string stderr_tail_;
  StderrLineHandler on_stderr_line_;
  std::string stderr_partial_line_;  // only touched by the stderr thread
  std::thread stderr_thread_;
  std::atomic<bool> stderr_ended_{false};  // the drain thread has read the end of the stream
};

}  // namespace vantrel
