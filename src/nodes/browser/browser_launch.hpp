#pragma once
// Finding and starting a Chromium-family browser that speaks the DevTools protocol over a pipe
// (--remote-debugging-pipe: the child reads commands on fd 3 and writes replies on fd 4), and
// ending it without leaving a process or a temporary profile behind.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::browser {

struct LaunchOptions {
  // The browser program; when absent see find_browser().
  std::optional<std::filesystem::path> executable;
  // A profile folder to keep; when absent a fresh temporary one is made and removed at the end.
  std::optional<std::filesystem::path> user_data_dir;
  bool headless = false;
  int window_width = 1280;
  int window_height = 1000;
  // Appended after our own flags (tests add a host-resolver rule here).
  std::vector<std::string> extra_args;
  // The browser's own diagnostics go to our stderr instead of /dev/null.
  bool show_browser_output = false;
};

// The setting that names the browser program, read before the usual places.
inline constexpr const char* kBrowserPathVariable = "VANTREL_BROWSER_PATH";

// The browser to start: $VANTREL_BROWSER_PATH, then on macOS the installed Google Chrome, then
// chromium, chromium-browser, google-chrome, google-chrome-stable on PATH.
std::optional<std::filesystem::path> find_browser();

// Everything after argv[0]: quiet on a closed network, no first-run screens, the profile folder.
std::vector<std::string> browser_arguments(const LaunchOptions& options,
                                           const std::filesystem::path& profile, bool as_root);

// A started browser. The two descriptors are ours (close-on-exec, blocking).
class BrowserProcess {
 public:
  // nullptr with `error` set when no browser could be started.
  static std::unique_ptr<BrowserProcess> start(const LaunchOptions& options, std::string& error);
  ~BrowserProcess();  // stop()
  BrowserProcess(const BrowserProcess&) = delete;
  BrowserProcess& operator=(const BrowserProcess&) = delete;

  pid_t pid() const { return pid_; }
  int command_fd() const { return command_fd_; }  // we write, the browser reads
  int reply_fd() const { return reply_fd_; }      // the browser writes, we read
  const std::filesystem::path& profile_dir() const { return profile_; }

  // Waits up to `seconds` for the browser to end by itself (after Browser.close).
  bool wait_for_exit(double seconds);
  // Ends the browser and everything in its process group (SIGTERM, then SIGKILL after
  // `grace_seconds`), reaps it, closes the descriptors and removes a temporary profile.
  // Idempotent.
  void stop(double grace_seconds = 2.0);

 private:
  BrowserProcess() = default;

  pid_t pid_ = -1;
  int command_fd_ = -1;
  int reply_fd_ = -1;
  std::filesystem::path profile_;
  bool remove_profile_ = false;
};

}  // namespace vantrel::browser
