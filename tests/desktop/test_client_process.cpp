#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/environment.hpp"
#include "core/process.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace vantrel {
namespace {

constexpr int kClientPort = 5001;

int hold_port(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;  // already taken by someone else, which serves the test as well
  }
  return fd;
}

std::string shell(const std::string& command) {
  auto r = run_process({{"/bin/sh", "-c", command}, std::nullopt, {}}, {.timeout_seconds = 10});
  return r.stdout_text + r.stderr_text;
}

// Both cases use the client's fixed port, so they run one after the other in one test.
TEST(ClientProcess, Port5001TakenEndsWith1AndOtherwiseTheWindowShowsTheServer) {
  test::TempDir home;
  ProcessCommand spec{{test::built_program("vantrel-client")}, home.path(),
                   {{"HOME", home.path().string()},
                    {"XDG_DATA_HOME", (home / "data").string()},
                    {"VANTREL_CONFIRM_CLOSE", "0"}}};
  {
    int fd = hold_port(kClientPort);
    auto result = run_process(spec, {.timeout_seconds = 30});
    if (fd >= 0) ::close(fd);
    ASSERT_EQ(result.outcome, ProcessOutcome::exited) << result.describe();
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.stderr_text.find("Local server could not be started"), std::string::npos)
        << result.stderr_text;
  }

  std::string error;
  auto xvfb = test::Xvfb::start(error);
  ASSERT_TRUE(xvfb) << error;
  spec.environment_additions["DISPLAY"] = xvfb->display();
  // The display must take clients before the window is made.
  for (int i = 0; i < 100 && shell("xwininfo -root -display " + xvfb->display() + " 2>&1").find("Width:") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto client_ptr = std::make_unique<ChildProcess>(spec);
  ASSERT_FALSE(client_ptr->start_error().has_value());
  ASSERT_TRUE(test::wait_for_status(kClientPort, 30)) << client_ptr->stderr_tail();
  // Seen once on a loaded machine: the window's first display connection refused. One more
  // start tells a passing hiccup from a real fault.
  for (int i = 0; i < 50 && client_ptr->stderr_tail().find("Creating desktop window...") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  if (client_ptr->stderr_tail().find("cannot open a display") != std::string::npos) {
    client_ptr->wait(30);
    client_ptr = std::make_unique<ChildProcess>(spec);
    ASSERT_TRUE(test::wait_for_status(kClientPort, 30)) << client_ptr->stderr_tail();
  }
  ChildProcess& client = *client_ptr;

  std::string info;
  for (int i = 0; i < 300; ++i) {
    info = shell("xwininfo -display " + xvfb->display() + " -name 'Vantrel Client' 2>&1");
    if (info.find("Width:") != std::string::npos &&
        client.stderr_tail().find("\"GET / HTTP/1.1\"") != std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(info.find("Width: 1200"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 800"), std::string::npos) << info;
  // The window asked the local server for its root page.
  EXPECT_NE(client.stderr_tail().find("\"GET / HTTP/1.1\""), std::string::npos) << client.stderr_tail();

  ::kill(client.pid(), SIGTERM);
  auto result = client.wait(30);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->outcome, ProcessOutcome::exited) << result->describe();
  EXPECT_EQ(result->exit_code, 0);
  // The last lines may still be on their way through the pipe when the exit is seen.
  for (int i = 0; i < 100 && client.stderr_tail().find("Application closing...") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(client.stderr_tail().find("Application closing..."), std::string::npos) << client.stderr_tail();
}

}  // namespace
}  // namespace vantrel
