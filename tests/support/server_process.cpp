/*
 * Helpers for tests that run built executables as child processes. They locate a program under the
 * build directory, pick a loopback port for it and poll its status endpoint until it answers.
 */
#include "support/server_process.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace vantrel::test {

std::filesystem::path built_program(const std::string& name) {
  return std::filesystem::path(VANTREL_BUILD_DIR) / name;
}

// Binding to port 0 lets the kernel choose a free port, read back with getsockname. The socket is
// closed before returning, so another process can take the port before the caller binds it.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool wait_for_status(int port, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    // Each try uses a fresh client with a one-second connect timeout, so a refused or hung attempt
    // costs at most that before the next poll 20 ms later.
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(1);
    if (auto res = client.Get("/api/status"); res && res->status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace vantrel::test
