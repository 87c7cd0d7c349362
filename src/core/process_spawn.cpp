/*
 * Starts children with posix_spawn and supplies the descriptor, time and wait helpers that
 * ChildProcess builds on. spawn resolves the program against the PATH of the environment it will
 * pass, makes a pipe or /dev/null for each standard stream, and starts the child in a new session
 * with signals reset and descriptors above 2 closed. Our pipe ends are non-blocking, so
 * read_available and write_without_sigpipe are driven by poll, with deadlines from deadline_after
 * and poll_ms_until. has_ended looks at a child's exit without reaping it, and reap collects the
 * status afterwards.
 */
#include "core/process_spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/environment.hpp"

namespace vantrel::process_detail {

namespace {

// Used when neither the snapshot nor the command's additions define PATH; it steers only the
// program lookup and is not added to the child's environment.
constexpr const char* kFallbackPath = "/usr/local/bin:/usr/bin:/bin";

std::string errno_text(int error) { return std::strerror(error); }

// Keeps our descriptors clear of 0-2 so the child's dup2 calls cannot overwrite each other
// when this process runs with a standard stream closed.
int lift(int fd) {
  // Only descriptors 0 to 2 move. F_DUPFD_CLOEXEC gives the lowest free number from 3 up, again
  // close-on-exec, and the low original is closed. With stdin closed, pipe2 may hand out 0, which
  // ends up at 3 or above.
  if (fd < 0 || fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Our end and the child's end of one standard stream.
struct StreamEnds {
  int ours = -1;
  int childs = -1;
};

// For stdin (child_reads) the child gets the read end and we keep the write end; stdout and stderr
// are the reverse. inherit leaves both ends at -1, so no dup2 is added and the child keeps our
// descriptor. null gives the child /dev/null and us nothing.
bool make_stream(Stdio kind, bool child_reads, StreamEnds& ends, std::string& error) {
  if (kind == Stdio::inherit) return true;
  if (kind == Stdio::null) {
    ends.childs = lift(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (ends.childs < 0) error = "cannot open /dev/null: " + errno_text(errno);
    return ends.childs >= 0;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error = "cannot create a pipe: " + errno_text(errno);
    return false;
  }
  const int read_end = lift(fds[0]);
  const int write_end = lift(fds[1]);
  ends.childs = child_reads ? read_end : write_end;
  ends.ours = child_reads ? write_end : read_end;
  set_nonblocking(ends.ours);
  return true;
}

// Additions replace snapshot entries of the same name before PATH is read, so an added PATH is the
// one the program is looked up on.
std::vector<std::string> environment_lines(const ProcessCommand& command, std::string& path_value) {
  EnvironmentMap values = environment().snapshot();
  for (const auto& [name, value] : command.environment_additions) values[name] = value;
  auto path = values.find("PATH");
  path_value = path != values.end() ? path->second : kFallbackPath;
  std::vector<std::string> lines;
  lines.reserve(values.size());
  for (const auto& [name, value] : values) lines.push_back(name + "=" + value);
  return lines;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  result.reserve(texts.size() + 1);
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

Spawned spawn(const ProcessCommand& command, Stdio in, Stdio out, Stdio err) {
  Spawned result;
  if (command.argv.empty() || command.argv.front().empty()) {
    result.error = "no program given";
    return result;
  }
  std::string path_value;
  std::vector<std::string> env_lines = environment_lines(command, path_value);
  const std::string& name = command.argv.front();
  std::filesystem::path program = name;
  // A relative name with a slash, such as bin/tool with working directory /work, is checked as
  // /work/bin/tool. A bare name is left to the PATH search.
  if (name.find('/') != std::string::npos && program.is_relative() && command.working_directory) {
    program = *command.working_directory / program;  // as exec would see it after the chdir
  }
  // Resolving here turns a missing program into a readable error. posix_spawn then runs the
  // resolved path, so the child does no PATH search of its own.
  auto resolved = find_program(program.string(), path_value);
  if (!resolved) {
    result.error = name.find('/') != std::string::npos
                       ? "program not found or not executable: " + name
                       : "program not found on PATH: " + name;
    return result;
  }

  StreamEnds streams[3];
  const Stdio kinds[3] = {in, out, err};
  // Index i is also the descriptor number the stream gets in the child. On failure every end made
  // so far is closed; ends never made are -1, which close_fd ignores.
  for (int i = 0; i < 3; ++i) {
    if (!make_stream(kinds[i], i == 0, streams[i], result.error)) {
      for (auto& s : streams) {
        close_fd(s.ours);
        close_fd(s.childs);
      }
      return result;
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int i = 0; i < 3; ++i) {
    // Because lift kept every source at 3 or above, no dup2 onto 0-2 can replace a source that a
    // later dup2 still needs.
    if (streams[i].childs >= 0) posix_spawn_file_actions_adddup2(&actions, streams[i].childs, i);
  }
  if (command.working_directory) {
    posix_spawn_file_actions_addchdir_np(&actions, command.working_directory->c_str());
  }
  // Descriptors other libraries opened without close-on-exec stay out of the child too.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t no_signals, all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  posix_spawnattr_setsigdefault(&attributes, &all_signals);  // e.g. an ignored SIGPIPE
  // POSIX_SPAWN_SETSID makes the child lead a new session and process group whose id equals its
  // pid, which is what lets kill(-pid) reach everything it starts.
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args = command.argv;
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env_lines);
  // posix_spawn reports failure through its return value, not errno, hence errno_text(rc) below.
  const int rc = ::posix_spawn(&result.pid, resolved->c_str(), &actions, &attributes, argv.data(),
                               envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The child's ends are closed here whether or not the start worked; otherwise our read ends
  // would never see end-of-stream after the child exits.
  for (auto& s : streams) close_fd(s.childs);
  if (rc != 0) {
    result.pid = -1;
    result.error = "cannot start " + name;
    if (command.working_directory) result.error += " in " + command.working_directory->string();
    result.error += ": " + errno_text(rc);
    for (auto& s : streams) close_fd(s.ours);
    return result;
  }
  result.stdin_fd = streams[0].ours;
  result.stdout_fd = streams[1].ours;
  result.stderr_fd = streams[2].ours;
  return result;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

ssize_t write_without_sigpipe(int fd, std::string_view data) {
  // Block SIGPIPE for this thread only; if the write raised one, take it back off the
  // pending set so it is never delivered (unless it was already pending before).
  sigset_t pipe_only, previous, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  ssize_t written = ::write(fd, data.data(), data.size());
  const int write_errno = errno;
  if (written < 0 && write_errno == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = write_errno;
  return written;
}

// Reads until the descriptor would block, which returns true. End of file (read gives 0) or any
// error other than EINTR returns false. On a blocking descriptor it would wait instead of
// returning true.
bool read_available(int fd, std::string& into) {
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
}

// Converts fractional seconds to steady-clock ticks: 0.25 gives now plus 250 ms, and zero or a
// negative value gives a deadline already reached.
SteadyTime deadline_after(double seconds) {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
             std::chrono::duration<double>(seconds));
}

int poll_ms_until(SteadyTime deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= SteadyTime::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// WNOHANG returns at once and WNOWAIT leaves the child waitable. While the child still runs,
// waitid succeeds with si_pid left at 0, which is why info starts zeroed.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
    if (errno != EINTR) return true;  // not our child any more: nothing to wait for
  }
  return info.si_pid == pid;
}

ProcessResult reap(pid_t pid) {
  ProcessResult result;
  int status = 0;
  pid_t rc;
  while ((rc = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  // Only an error other than EINTR gets here. It is reported as killed with signal 0, since there
  // is no status to read.
  if (rc < 0) {
    result.outcome = ProcessOutcome::killed;  // reaped elsewhere; the best we can tell
    return result;
  }
  if (WIFEXITED(status)) {
    result.outcome = ProcessOutcome::exited;
    result.exit_code = WEXITSTATUS(status);
  } else {
    result.outcome = ProcessOutcome::killed;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  return result;
}

}  // namespace vantrel::process_detail
