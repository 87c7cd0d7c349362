/*
 * Turns SIGINT and SIGTERM into bytes on a close-on-exec pipe. A detached thread reads each byte
 * and passes it to on_signal; the thread ends when a read fails or hits end of file.
 */
#include "core/stop_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace vantrel {
namespace {

int g_pipe[2] = {-1, -1};

// errno is saved and restored because the interrupted code may be about to read it; write is
// allowed inside a signal handler.
void forward_signal(int sig) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(sig);
  [[maybe_unused]] auto n = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

void on_stop_signals(std::function<void(int)> on_signal) {
  // If the pipe cannot be made, no thread is started and no handler is installed.
  if (::pipe2(g_pipe, O_CLOEXEC) != 0) return;
  std::thread([on_signal = std::move(on_signal)] {
    unsigned char byte;
    while (true) {
      ssize_t n = ::read(g_pipe[0], &byte, 1);
      if (n == 1) on_signal(byte);
      else if (n < 0 && errno == EINTR) continue;
      else return;
    }
  }).detach();
  struct sigaction action {};
  action.sa_handler = forward_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

}  // namespace vantrel
