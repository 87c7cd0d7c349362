#pragma once
// Internal to the process module: starting a child and the descriptor chores around it.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "core/process.hpp"

namespace vantrel::process_detail {

enum class Stdio { pipe, inherit, null };

struct Spawned {
  pid_t pid = -1;
  int stdin_fd = -1;  // our ends of the pipes, close-on-exec and non-blocking; -1 if none
  int stdout_fd = -1;
  int stderr_fd = -1;
  std::string error;  // set when the child could not be started
};

Spawned spawn(const ProcessCommand& command, Stdio in, Stdio out, Stdio err);

void close_fd(int& fd);
// write(2) that reports EPIPE instead of raising SIGPIPE in this process.
ssize_t write_without_sigpipe(int fd, std::string_view data);
// Appends what can be read now; false once the writer side is closed (or on error).
bool read_available(int fd, std::string& into);

using SteadyTime = std::chrono::steady_clock::time_point;
SteadyTime deadline_after(double seconds);
// Milliseconds until `deadline` for poll(2), rounded up, never negative.
int poll_ms_until(SteadyTime deadline);

// True once `pid` has ended, without reaping it (so its process group id stays reserved).
bool has_ended(pid_t pid);
// Blocks until `pid` is reaped and reports how it ended.
ProcessResult reap(pid_t pid);

}  // namespace vantrel::process_detail
