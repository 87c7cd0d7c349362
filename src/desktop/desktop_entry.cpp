/*
 * Runs the desktop front end. run_desktop starts the local server through the caller's callback,
 * waits kServerWarmUp, then opens a window on options.url and runs it. It returns 1 on any failure
 * and 0 after a normal close. Failures are logged under the desktop_app logger, and exceptions
 * from window creation become the logged error text.
 */
#include "desktop/desktop_entry.hpp"

#include <exception>
#include <system_error>
#include <thread>

#include "core/log.hpp"
#include "desktop/app_info.hpp"

namespace vantrel::desktop {

namespace {

// Sets the window icon when the image exists, then exposes get_app_info to the page. If set_icon
// reports an error, the function returns before the expose.
void on_shown(Window& window, const std::filesystem::path& resource_dir) {
  auto log = get_logger("desktop_app");
  try {
    std::filesystem::path icon = resource_dir / "static" / "img" / "nodeLogo.png";
    std::error_code ec;
    if (std::filesystem::exists(icon, ec)) {
      std::string error;
      if (!window.set_icon(icon.string(), error)) {
        log->error("Error in on_shown: {}", error);
        return;
      }
    }
    window.expose("get_app_info", [](const json&) { return get_app_info(); });
  } catch (const std::exception& e) {
    log->error("Error in on_shown: {}", e.what());
  }
}

}  // namespace

int run_desktop(std::function<bool(std::string& error)> start_server_thread,
                DesktopOptions options) {
  auto log = get_logger("desktop_app");
  std::string error;
  if (!start_server_thread(error)) {
    log->error("Local server could not be started: {}", error);
    return 1;
  }
  log->info("Initializing desktop application...");

  std::unique_ptr<Window> window;
  try {
    // A supplied sleeper replaces the real sleep, so the warm-up wait can be skipped or observed.
    if (options.sleeper) {
      options.sleeper(kServerWarmUp);
    } else {
      std::this_thread::sleep_for(kServerWarmUp);
    }
    log->info("Creating desktop window...");
    WindowParams params;
    params.url = options.url;
    window = create_window(params, error);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!window) {
    log->error("Error creating window: {}", error);
    return 1;
  }

  std::filesystem::path resource_dir = options.resource_dir;
  // The path is captured by value, so the handler keeps its own copy after options goes out of
  // scope.
  window->subscribe_shown([resource_dir](Window& w) { on_shown(w, resource_dir); });
  window->subscribe_closed([log] { log->info("Application closing..."); });
  if (options.on_window_created) options.on_window_created(*window);

  if (!window->run(options.start, error)) {
    log->error("Error creating window: {}", error);
    return 1;
  }
  // The window is destroyed first, so wait_background runs only after it is gone.
  window.reset();
  if (options.wait_background) options.wait_background();
  return 0;
}

}  // namespace vantrel::desktop
