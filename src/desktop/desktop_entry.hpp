#pragma once
// The desktop client's start-to-end run: local server thread, window, event loop. The server
// and the background-work wait are passed in so this layer does not depend on the server.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "desktop/window.hpp"

namespace vantrel::desktop {

// Time the server thread gets to start listening before the window's first page load.
inline constexpr std::chrono::milliseconds kServerWarmUp{1500};

struct DesktopOptions {
  std::string url = "http://127.0.0.1:5001";
  std::filesystem::path resource_dir;  // holds static/img/nodeLogo.png
  StartParams start;
  std::function<void(std::chrono::milliseconds)> sleeper;  // default: sleeps for real
  std::function<void()> wait_background;                   // default: nothing to wait for
  // Automation hook: sees the window after its handlers are subscribed, before it runs.
  std::function<void(Window&)> on_window_created;
};

// Returns the process exit status: 0 after the window has closed, 1 when the server or the
// window cannot be started.
int run_desktop(std::function<bool(std::string& error)> start_server_thread,
                DesktopOptions options);

}  // namespace vantrel::desktop
