/*
 * Launches a private Xvfb server with posix_spawnp, learns the display number it picked from a
 * pipe the server writes to through -displayfd, and points DISPLAY at that display. start spawns
 * the server and waits in read_display_number; on failure it reaps the child with stop_child. The
 * destructor stops the server and restores or unsets DISPLAY, so the object's lifetime bounds the
 * change to this process-wide variable.
 */
#include "support/xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

// Passed to posix_spawnp so the server inherits this process's environment.
extern char** environ;

namespace vantrel::test {

namespace {

void stop_child(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  // Xvfb exits promptly on SIGTERM; fall back to SIGKILL rather than hang a test run.
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    usleep(100 * 1000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Reads the display number Xvfb writes once it accepts connections.
bool read_display_number(int fd, pid_t pid, std::string& number, std::string& error) {
  // The wait is capped at 20 seconds in 200 ms poll slices; a poll error other than EINTR ends it
  // early with the timeout message.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, 200);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      char buf[32];
      ssize_t n = read(fd, buf, sizeof buf);
      // Zero means end of file: every write end is closed, so the server is gone.
      if (n <= 0) {
        error = "Xvfb exited before reporting its display";
        return false;
      }
      // The number may arrive in pieces, so bytes accumulate until a newline; "12\n" becomes "12".
      number.append(buf, static_cast<size_t>(n));
      if (number.find('\n') != std::string::npos) {
        number.erase(number.find('\n'));
        return !number.empty();
      }
    }
    // Checked even when poll timed out, so a crashed server is noticed well before the deadline.
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      error = "Xvfb exited before reporting its display";
      return false;
    }
  }
  error = "Xvfb did not report a display in time";
  return false;
}

}  // namespace

std::unique_ptr<Xvfb> Xvfb::start(std::string& error, const std::string& screen) {
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the server; only the dup2 copy at fd 3 survives exec.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }
  // The write end must survive exec in the child, so it is handed over as a fresh fd.
  const int child_fd = 3;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], child_fd);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  std::string fd_text = std::to_string(child_fd);
  std::vector<std::string> args = {"Xvfb", "-displayfd", fd_text, "-screen", "0", screen,
                                   "-nolisten", "tcp", "-noreset"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end closed, the server's exit makes read return zero instead of
  // blocking.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    error = std::string("cannot start Xvfb: ") + std::strerror(rc);
    return nullptr;
  }

  std::string number;
  bool ok = read_display_number(fds[0], pid, number, error);
  close(fds[0]);
  if (!ok) {
    stop_child(pid);
    return nullptr;
  }

  std::unique_ptr<Xvfb> server(new Xvfb());
  server->pid_ = pid;
  server->display_ = ":" + number;
  if (const char* old = std::getenv("DISPLAY")) server->previous_display_ = old;
  setenv("DISPLAY", server->display_.c_str(), 1);
  return server;
}

Xvfb::~Xvfb() {
  stop_child(pid_);
  if (previous_display_) {
    setenv("DISPLAY", previous_display_->c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

}  // namespace vantrel::test
