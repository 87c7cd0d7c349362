#pragma once
// One running browser for one task: the process, its DevTools pipe, the open tabs (one attached
// flatten-mode session each) and what the pages did on their own (new tabs, dialogs,
// downloads). Dialogs are answered as they open, on the pipe's reading thread, because an open
// dialog freezes the page and every command sent to it.
//
// Thread-safe; one task drives it at a time.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "nodes/browser/browser_launch.hpp"
#include "nodes/browser/cdp_pipe.hpp"

namespace vantrel::browser {

struct BrowserOptions {
  LaunchOptions launch;
  bool accept_dialogs = true;  // false: dismiss them
  double command_timeout_seconds = 30;
  double load_timeout_seconds = 30;
  double start_timeout_seconds = 30;
};

struct TabInfo {
  std::string target_id;
  std::string session_id;
  std::string url;
  std::string title;
  std::string opener_id;  // the tab whose page opened this one; empty for ours
};

struct EvalResult {
  json value;         // the expression's value, returned by value
  std::string error;  // a thrown exception or a protocol failure
  bool ok() const { return error.empty(); }
};

class BrowserSession {
 public:
  // Starts the browser and waits for its first tab. nullptr with `error` set on failure (no
  // process is left behind).
  static std::unique_ptr<BrowserSession> launch(const BrowserOptions& options, std::string& error);
  ~BrowserSession();  // close()
  BrowserSession(const BrowserSession&) = delete;
  BrowserSession& operator=(const BrowserSession&) = delete;

  // Browser.close, then the process group is ended and a temporary profile removed. Idempotent.
  void close();
  bool is_open() const;
  pid_t pid() const;
  const BrowserOptions& options() const { return options_; }

  // A command to the browser itself, or to the active tab's page.
  CdpReply browser_command(const std::string& method, const json& params = json::object());
  CdpReply page_command(const std::string& method, const json& params = json::object());
  // Evaluates a script in the active tab's main frame.
  EvalResult evaluate(const std::string& expression, bool await_promise = false);

  std::vector<TabInfo> tabs() const;  // in the order they were opened
  int active_tab_index() const;       // -1 when no tab is open
  std::optional<TabInfo> active_tab() const;

  // Errors are texts; nullopt means done.
  std::optional<std::string> navigate(const std::string& url);
  std::optional<std::string> go_back();
  std::optional<std::string> open_tab(const std::string& url);
  std::optional<std::string> switch_tab(int index);
  std::optional<std::string> close_tab(int index);

  // A count that moves whenever the active tab starts a navigation or a tab opens; see settle().
  long navigation_mark() const;
  // After an action: when the active tab started navigating since `mark` (allowing a short
  // moment for it to start), waits until it has finished loading. False on a time-out.
  bool settle(long mark);
  // Waits until the active tab's page has loaded; false on a time-out.
  bool wait_for_load(double timeout_seconds);

  // What happened on the pages since the last call: dialogs answered, downloads, crashes.
  std::vector<std::string> take_notices();
  // Base64 PNG of the active tab's viewport, or nullopt.
  std::optional<std::string> screenshot();

 private:
  struct TabState {
    TabInfo info;
    long navigations = 0;
    bool loading = false;
  };

  explicit BrowserSession(const BrowserOptions& options) : options_(options) {}
  void on_event(const CdpEvent& event);
  void on_attached(const json& params);
  TabState* find_tab_locked(const std::string& target_id);
  TabState* find_session_locked(const std::string& session_id);
  std::string active_session() const;
  bool wait_for_tab(const std::string& target_id, double seconds);
  std::optional<std::string> activate(const std::string& target_id);

  BrowserOptions options_;
  std::unique_ptr<BrowserProcess> process_;
  std::unique_ptr<CdpPipe> pipe_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<TabState> tabs_;
  std::string active_target_;
  std::vector<std::string> notices_;
  long tabs_opened_ = 0;
  std::map<std::string, std::string> download_names_;  // guid -> suggested file name
  bool closed_ = false;
};

}  // namespace vantrel::browser
