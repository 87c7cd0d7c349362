// The desktop client: the local server on a background thread, shown in a desktop window.
#include <atomic>
#include <cstdio>
#include <thread>
#include <unistd.h>

#include "core/app_paths.hpp"
#include "core/log.hpp"
#include "core/stop_signals.hpp"
#include "desktop/desktop_entry.hpp"
#include "server/local_server.hpp"

int main() {
  auto server = vantrel::load_local_server(false);
  auto& app = *server->app;

  // SIGINT/SIGTERM close the window like its close button, without the question.
  std::atomic<vantrel::desktop::Window*> window{nullptr};
  std::atomic<bool> stop_requested{false};
  vantrel::on_stop_signals([&window, &stop_requested](int) {
    stop_requested = true;
    if (auto* w = window.load()) w->close_now();
    else _exit(0);  // no window yet: nothing to close
  });

  vantrel::desktop::DesktopOptions options;
  options.resource_dir = vantrel::resource_dir();
  options.wait_background = [&app] { app.background().wait_all(); };
  options.on_window_created = [&window, &stop_requested](vantrel::desktop::Window& w) {
    window = &w;
    if (stop_requested) w.close_now();
  };

  int status = vantrel::desktop::run_desktop(
      [&app](std::string& error) {
        vantrel::get_logger("desktop_app")->info("Starting local server on http://127.0.0.1:5001");
        if (!app.server().bind("127.0.0.1", 5001, error)) return false;
        // The server thread must not keep the process alive once the window has closed.
        std::thread([&app] { app.server().serve(); }).detach();
        return true;
      },
      options);
  window = nullptr;
  std::fflush(nullptr);
  // Leave without unwinding: the detached server thread still uses the objects above.
  _exit(status);
}
