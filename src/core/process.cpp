/*
 * Finds programs on a PATH-style list and runs a child to completion while feeding its input and
 * collecting its output. run_process spawns the child with three pipes, then loops on poll: it
 * writes stdin_text as the pipe accepts it, appends whatever stdout and stderr deliver, and
 * watches an optional deadline. On a time-out, the process group led by the child gets SIGTERM,
 * then a grace period, then SIGKILL. The child is reaped last, and its outcome is replaced by
 * timed_out when the deadline struck.
 */
#include "core/process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/environment.hpp"
#include "core/process_spawn.hpp"

namespace vantrel {

using namespace process_detail;

namespace {

// stat follows links, so a symlink to an executable regular file counts, while a directory with
// the execute bit does not.
bool is_executable_file(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string ProcessResult::describe() const {
  switch (outcome) {
    case ProcessOutcome::exited:
      return "exit code " + std::to_string(exit_code);
    case ProcessOutcome::killed:
      return "killed by signal " + std::to_string(signal);
    case ProcessOutcome::timed_out:
      return "timed out";
    case ProcessOutcome::failed_to_start:
      break;
  }
  return "failed to start: " + error;
}

std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  std::optional<std::string> path_value) {
  if (name.empty()) return std::nullopt;
  // A name containing a slash is used as a path, absolute or relative to the current directory,
  // and PATH is not searched.
  if (name.find('/') != std::string_view::npos) {
    std::filesystem::path path(name);
    return is_executable_file(path) ? std::optional(path) : std::nullopt;
  }
  // An explicit path_value wins, even an empty one, which searches only the current directory. An
  // unset or empty PATH uses the built-in list instead.
  if (!path_value) path_value = environment().get_or("PATH", "/usr/local/bin:/usr/bin:/bin");
  std::string_view rest = *path_value;
  while (true) {
    // For "/usr/bin::/bin", the candidates are /usr/bin/name, ./name and /bin/name, checked in
    // that order.
    const auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // An empty entry means the current directory, as for execvp.
    std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

ProcessResult run_process(const ProcessCommand& command, const RunOptions& options) {
  Spawned child = spawn(command, Stdio::pipe, Stdio::pipe, Stdio::pipe);
  if (child.pid < 0) {
    ProcessResult failed;
    failed.error = child.error;
    return failed;
  }
  std::string stdout_text, stderr_text;
  std::string_view pending_input = options.stdin_text;
  // With nothing to send, closing stdin at once lets the child see end of input.
  if (pending_input.empty()) close_fd(child.stdin_fd);

  std::optional<SteadyTime> deadline;
  if (options.timeout_seconds) deadline = deadline_after(*options.timeout_seconds);
  std::optional<SteadyTime> kill_at;  // set once the time-out has struck
  bool timed_out = false;

  // Read both outputs until they close and the child has ended; the 10 ms cap only applies
  // while no stream is left to wake us when the child ends.
  while (true) {
    // stdin counts as an open stream too, so the loop keeps polling until all input has been
    // written or refused.
    const bool streams_open = child.stdout_fd >= 0 || child.stderr_fd >= 0 || child.stdin_fd >= 0;
    if (!streams_open && has_ended(child.pid)) break;
    const auto now = std::chrono::steady_clock::now();
    // The time-out strikes only once. It sends SIGTERM to the group whose id is the child's pid,
    // sets the grace deadline, and closes stdin so no more writes are attempted.
    if (deadline && !timed_out && now >= *deadline) {
      timed_out = true;
      ::kill(-child.pid, SIGTERM);
      kill_at = deadline_after(options.kill_grace_seconds);
      close_fd(child.stdin_fd);
    }
    // After a time-out, the loop ends at the grace deadline or as soon as the leader has ended,
    // even if pipes are still open.
    if (timed_out && (now >= *kill_at || has_ended(child.pid))) break;

    pollfd fds[3];
    int* owners[3];
    nfds_t count = 0;
    // owners records which descriptor each poll slot came from, so close_fd resets the right
    // member of child.
    for (int* fd : {&child.stdin_fd, &child.stdout_fd, &child.stderr_fd}) {
      if (*fd < 0) continue;
      fds[count] = {*fd, static_cast<short>(fd == &child.stdin_fd ? POLLOUT : POLLIN), 0};
      owners[count++] = fd;
    }
    // -1 waits without limit while any pipe is open; with none left, the loop wakes every 10 ms to
    // check the child. A deadline shortens either case: with 300 ms left, the wait is 300 with
    // pipes open and 10 without.
    int wait_ms = streams_open ? -1 : 10;
    if (const auto limit = timed_out ? kill_at : deadline) {
      const int left = poll_ms_until(*limit);
      wait_ms = wait_ms < 0 ? left : std::min(wait_ms, left);
    }
    // EINTR just loops again, while any other poll error leaves the loop and goes straight to
    // cleanup.
    if (::poll(fds, count, wait_ms) < 0 && errno != EINTR) break;
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      int& fd = *owners[i];
      if (&fd == &child.stdin_fd) {
        const ssize_t n = write_without_sigpipe(fd, pending_input);
        if (n > 0) pending_input.remove_prefix(static_cast<size_t>(n));
        // stdin closes once all input is written or on a real write error; EAGAIN and EINTR keep
        // it open for the next poll.
        if (pending_input.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) close_fd(fd);
      } else if (!read_available(fd, &fd == &child.stdout_fd ? stdout_text : stderr_text)) {
        close_fd(fd);
      }
    }
  }

  // Drains what is left after a time-out or a poll error, since the loop ends normally only once
  // both output pipes are closed.
  if (child.stdout_fd >= 0) read_available(child.stdout_fd, stdout_text);
  if (child.stderr_fd >= 0) read_available(child.stderr_fd, stderr_text);
  if (timed_out) {
    // Whatever survived SIGTERM, the leader or anything it started, ends now; the leader is
    // still unreaped, so its group id cannot have been reused.
    ::kill(-child.pid, SIGKILL);
  }
  close_fd(child.stdin_fd);
  close_fd(child.stdout_fd);
  close_fd(child.stderr_fd);
  // The child is reaped only after every pipe is closed; on a time-out, reap's details are kept
  // but the outcome is replaced.
  ProcessResult result = reap(child.pid);
  if (timed_out) result.outcome = ProcessOutcome::timed_out;
  result.stdout_text = std::move(stdout_text);
  result.stderr_text = std::move(stderr_text);
  return result;
}

}  // namespace vantrel
