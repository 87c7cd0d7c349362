/*
 * Runs the built vantrel-server program as a child process. In one test a listening socket already
 * holds its port, so the program should exit with status 1 and a startup error after loading its
 * configuration. In the other it serves, should exit 0 on SIGTERM, and must not print the .env
 * secret to stderr.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/process.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace vantrel {
namespace {

using test::built_program;

// Holds a loopback port the way another program would.
class PortHolder {
 public:
  // Binds and listens on the loopback port so the server's own bind fails. held() reports whether
  // both calls succeeded.
  explicit PortHolder(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    held_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0;
  }
  ~PortHolder() { ::close(fd_); }
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

TEST(ServerProcess, PortTakenEndsWithStatus1) {
  test::TempDir cwd;
  int port = test::free_port();
  PortHolder holder(port);
  ASSERT_TRUE(holder.held());
  auto result = run_process({{built_program("vantrel-server"), "--port", std::to_string(port)}, cwd.path(), {}},
                            {.timeout_seconds = 20});
  ASSERT_EQ(result.outcome, ProcessOutcome::exited) << result.describe();
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.stderr_text.find("Local server could not be started"), std::string::npos) << result.stderr_text;
  // Configuration loads before the bind fails, so stdout still shows the success line.
  EXPECT_NE(result.stdout_text.find("✅ Configuration loaded successfully"), std::string::npos);
}

TEST(ServerProcess, ServesThenStopsCleanlyOnSigterm) {
  test::TempDir cwd;
  cwd.write(".env", "SECRET_KEY=from-env-file\n");
  int port = test::free_port();
  ChildProcess child({{built_program("vantrel-server"), "--port", std::to_string(port), "--no-debug"}, cwd.path(), {}});
  ASSERT_FALSE(child.start_error().has_value());
  ASSERT_TRUE(test::wait_for_status(port));
  ::kill(child.pid(), SIGTERM);
  auto result = child.wait(20);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->outcome, ProcessOutcome::exited);
  EXPECT_EQ(result->exit_code, 0);
  // The value read from the .env file must not appear in the error output.
  EXPECT_EQ(child.stderr_tail().find("from-env-file"), std::string::npos);
}

}  // namespace
}  // namespace vantrel
