// ChildProcess: a started child kept for conversation over its standard streams.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "core/process.hpp"
#include "core/process_spawn.hpp"

namespace vantrel {

using namespace process_detail;

namespace {

constexpr size_t kStderrTailBytes = 64 * 1024;

// Waits until `pid` has ended (not reaping it) or `seconds` have passed.
bool ended_within(pid_t pid, double seconds) {
  const auto deadline = deadline_after(seconds);
  while (!has_ended(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

ChildProcess::ChildProcess(const ProcessCommand& command, StderrMode stderr_mode,
                           StderrLineHandler on_stderr_line)
    : on_stderr_line_(std::move(on_stderr_line)) {
  const Stdio err = stderr_mode == StderrMode::keep_tail ? Stdio::pipe
                    : stderr_mode == StderrMode::inherit ? Stdio::inherit
                                                         : Stdio::null;
  Spawned child = spawn(command, Stdio::pipe, Stdio::pipe, err);
  if (child.pid < 0) {
    start_error_ = child.error;
    return;
  }
  pid_ = child.pid;
  stdin_fd_ = child.stdin_fd;
  stdout_fd_ = child.stdout_fd;
  stderr_fd_ = child.stderr_fd;
  if (stderr_fd_ >= 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      stop_read_fd_ = fds[0];
      stop_write_fd_ = fds[1];
    }
    // An unread stderr pipe would stall a chatty child once it fills up.
    stderr_thread_ = std::thread([this] { drain_stderr(); });
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ >= 0) terminate();
  stop_stderr_thread();
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
}

void ChildProcess::drain_stderr() {
  std::string chunk;
  while (true) {
    pollfd fds[2] = {{stderr_fd_, POLLIN, 0}, {stop_read_fd_, POLLIN, 0}};
    if (::poll(fds, stop_read_fd_ >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) break;
    chunk.clear();
    const bool open = read_available(stderr_fd_, chunk);
    {
      std::lock_guard lock(stderr_mutex_);
      stderr_tail_ += chunk;
      if (stderr_tail_.size() > kStderrTailBytes) {
        stderr_tail_.erase(0, stderr_tail_.size() - kStderrTailBytes);
      }
    }
    if (on_stderr_line_) forward_stderr_lines(chunk, !open || fds[1].revents != 0);
    if (!open || fds[1].revents != 0) break;
  }
  stderr_ended_ = true;
}

void ChildProcess::forward_stderr_lines(const std::string& chunk, bool last) {
  stderr_partial_line_ += chunk;
  size_t start = 0;
  for (size_t newline; (newline = stderr_partial_line_.find('\n', start)) != std::string::npos;
       start = newline + 1) {
    std::string line = stderr_partial_line_.substr(start, newline - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    on_stderr_line_(line);
  }
  stderr_partial_line_.erase(0, start);
  // A child that never ends its line must not grow this without bound.
  const bool too_long = stderr_partial_line_.size() > kStderrTailBytes;
  if ((last || too_long) && !stderr_partial_line_.empty()) {
    on_stderr_line_(std::exchange(stderr_partial_line_, {}));
  }
}

void ChildProcess::stop_stderr_thread() {
  if (stderr_thread_.joinable()) {
    if (stop_write_fd_ >= 0) (void)::write(stop_write_fd_, "x", 1);
    stderr_thread_.join();
  }
  close_fd(stderr_fd_);
  close_fd(stop_read_fd_);
  close_fd(stop_write_fd_);
}

std::string ChildProcess::stderr_tail() const {
  std::lock_guard lock(stderr_mutex_);
  return stderr_tail_;
}

bool ChildProcess::write_stdin(std::string_view data, std::optional<double> timeout_seconds) {
  std::lock_guard lock(stdin_mutex_);
  std::optional<SteadyTime> deadline;
  if (timeout_seconds) deadline = deadline_after(*timeout_seconds);
  while (!data.empty()) {
    if (stdin_fd_ < 0) return false;
    pollfd fd{stdin_fd_, POLLOUT, 0};
    const int ready = ::poll(&fd, 1, deadline ? poll_ms_until(*deadline) : -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return false;
    const ssize_t n = write_without_sigpipe(stdin_fd_, data);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      close_fd(stdin_fd_);  // the child no longer reads
      return false;
    }
  }
  return true;
}

void ChildProcess::close_stdin() {
  std::lock_guard lock(stdin_mutex_);
  close_fd(stdin_fd_);
}

ChildProcess::LineRead ChildProcess::read_stdout_line(std::optional<double> timeout_seconds) {
  std::optional<SteadyTime> deadline;
  if (timeout_seconds) deadline = deadline_after(*timeout_seconds);
  while (true) {
    if (const auto newline = stdout_buffer_.find('\n'); newline != std::string::npos) {
      std::string line = stdout_buffer_.substr(0, newline);
      stdout_buffer_.erase(0, newline + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return {LineRead::Status::line, std::move(line)};
    }
    if (stdout_fd_ < 0) {
      // A last line without its '\n' still counts; after it, the stream has ended.
      if (stdout_buffer_.empty()) return {LineRead::Status::end_of_stream, {}};
      return {LineRead::Status::line, std::exchange(stdout_buffer_, {})};
    }
    pollfd fd{stdout_fd_, POLLIN, 0};
    const int ready = ::poll(&fd, 1, deadline ? poll_ms_until(*deadline) : -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return {LineRead::Status::timed_out, {}};
    if (!read_available(stdout_fd_, stdout_buffer_)) close_fd(stdout_fd_);
  }
}

std::optional<ProcessResult> ChildProcess::wait(double timeout_seconds) {
  if (exit_) return exit_;
  if (pid_ < 0 || !ended_within(pid_, timeout_seconds)) return std::nullopt;
  // Helpers it left behind in its group go with it.
  ::kill(-pid_, SIGKILL);
  exit_ = reap(pid_);
  pid_ = -1;
  // The group is gone, so its standard error ends at once: let the drain thread read what is
  // left, so stderr_tail() is complete. A descendant outside the group may still hold the pipe;
  // it gets one second, then the thread is stopped.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (stderr_thread_.joinable() && !stderr_ended_ && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop_stderr_thread();
  return exit_;
}

ProcessResult ChildProcess::terminate(double grace_seconds) {
  if (exit_) return *exit_;
  if (pid_ < 0) {
    ProcessResult never_started;
    never_started.error = start_error_.value_or("not started");
    return never_started;
  }
  close_stdin();  // a well-behaved stdio server exits when its input ends
  if (!ended_within(pid_, grace_seconds)) {
    ::kill(-pid_, SIGTERM);
    if (!ended_within(pid_, grace_seconds)) ::kill(-pid_, SIGKILL);
  }
  auto result = wait(-1);
  while (!result) result = wait(0.1);  // SIGKILL takes effect promptly
  return *result;
}

}  // namespace vantrel
