/*
 * Drives one browser over its DevTools pipe. launch() starts the process and routes the pipe's
 * events into on_event(). It then turns on target discovery, auto-attach and download events, and
 * waits for a first tab and its load. The reading thread keeps tabs_, per-tab navigation counts,
 * loading flags, the active target and the notices current under mutex_, and signals changed_
 * after each update. Commands from the driving thread read that state and wait on changed_ for
 * tabs to appear, vanish or finish loading. Page commands always go to the active target's
 * flatten-mode session, so activate() and tab removal decide where they land.
 */
#include "nodes/browser/browser_session.hpp"

#include <chrono>
#include <thread>
#include <utility>

#include "core/log.hpp"

namespace vantrel::browser {

namespace {

using Clock = std::chrono::steady_clock;

// Turns a fractional second count into a steady-clock deadline; for example, 0.02 becomes now plus
// 20 ms, the deadline settle() gives a navigation to start.
Clock::time_point after(double seconds) {
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::shared_ptr<spdlog::logger> logger() { return get_logger("BrowserSession"); }

// How long a click or key press gets to start a navigation before we take it that none comes.
constexpr double kNavigationStartGrace = 0.02;

}  // namespace

std::unique_ptr<BrowserSession> BrowserSession::launch(const BrowserOptions& options,
                                                       std::string& error) {
  // The constructor is private, so make_unique cannot reach it. The event handler captures the raw
  // pointer; it stays usable because close(), run by the destructor, closes the pipe and so joins
  // its reading thread.
  std::unique_ptr<BrowserSession> session(new BrowserSession(options));
  session->process_ = BrowserProcess::start(options.launch, error);
  // No pipe exists yet, so nothing needs closing; the error text is whatever start() left.
  if (!session->process_) return nullptr;
  session->pipe_ = std::make_unique<CdpPipe>(session->process_->command_fd(),
                                             session->process_->reply_fd());
  session->pipe_->subscribe([raw = session.get()](const CdpEvent& event) { raw->on_event(event); });

  // Shared exit for each failed start-up command: it names the failed step, closes pipe and
  // process, and yields nullptr, which converts to the unique_ptr return type.
  auto fail = [&](const std::string& step, const CdpReply& reply) {
    error = "browser did not start (" + step + "): " + reply.error;
    session->close();
    return nullptr;
  };
  // The first command gets the longer start time-out while the browser comes up; later commands go
  // through browser_command() with command_timeout_seconds.
  CdpReply version = session->pipe_->send("Browser.getVersion", json::object(), {},
                                          options.start_timeout_seconds);
  if (!version.ok()) return fail("Browser.getVersion", version);
  logger()->debug("browser {}", version.result.value("product", std::string()));

  // Discovery makes the browser report targetInfoChanged and targetDestroyed, which on_event uses
  // to keep URLs and titles current and to drop closed tabs.
  CdpReply reply = session->browser_command("Target.setDiscoverTargets", {{"discover", true}});
  if (!reply.ok()) return fail("Target.setDiscoverTargets", reply);
  // Every page, including the ones pages open, is attached before it runs a script, so
  // dialogs and loads are seen from the start.
  reply = session->browser_command(
      "Target.setAutoAttach", {{"autoAttach", true},
                               {"waitForDebuggerOnStart", true},
                               {"flatten", true},
                               {"filter", json::array({{{"type", "page"}}})}});
  if (!reply.ok()) return fail("Target.setAutoAttach", reply);
  // Downloads land in a Downloads folder inside the profile directory. eventsEnabled makes the
  // browser send downloadWillBegin and downloadProgress, which on_event turns into notices.
  reply = session->browser_command(
      "Browser.setDownloadBehavior",
      {{"behavior", "allow"},
       {"downloadPath", (session->process_->profile_dir() / "Downloads").string()},
       {"eventsEnabled", true}});
  if (!reply.ok()) return fail("Browser.setDownloadBehavior", reply);

  // The start-up tab is attached by setAutoAttach; a browser without one gets a new one.
  {
    // Waits up to two seconds for on_attached to add a tab. The predicate also covers a tab added
    // before the wait began.
    std::unique_lock lock(session->mutex_);
    session->changed_.wait_until(lock, after(2), [&] { return !session->tabs_.empty(); });
  }
  // tabs() takes mutex_ itself, which is why the lock above lives in its own block.
  if (session->tabs().empty()) {
    reply = session->browser_command("Target.createTarget", {{"url", "about:blank"}});
    if (!reply.ok()) return fail("Target.createTarget", reply);
    // The targetId from the reply is matched against attached tabs; a missing id stays empty and
    // never matches, so the wait times out.
    if (!session->wait_for_tab(reply.result.value("targetId", std::string()),
                               options.start_timeout_seconds)) {
      error = "browser did not open a tab";
      session->close();
      return nullptr;
    }
  }
  {
    std::lock_guard lock(session->mutex_);
    // The first attached tab becomes the active target, which page_command() then addresses.
    session->active_target_ = session->tabs_.front().info.target_id;
  }
  // A navigation sent while the start-up page still commits would be aborted.
  session->wait_for_load(options.start_timeout_seconds);
  return session;
}

BrowserSession::~BrowserSession() { close(); }

// Only the first caller gets past the closed_ flag. Browser.close gets 3 seconds for its reply and
// the process 5 seconds to exit; then the pipe is closed and the process stopped. Tab state is
// cleared last, and waiters on changed_ are woken so their predicates see no tab.
void BrowserSession::close() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
  }
  // Skipped once the pipe has stopped reading: send() would fail at once there.
  if (pipe_ && pipe_->is_open()) {
    pipe_->send("Browser.close", json::object(), {}, 3);
    if (process_) process_->wait_for_exit(5);
  }
  if (pipe_) pipe_->close();
  if (process_) process_->stop();

  std::lock_guard lock(mutex_);
  tabs_.clear();
  active_target_.clear();
  changed_.notify_all();
}

bool BrowserSession::is_open() const {
  std::lock_guard lock(mutex_);
  return !closed_ && pipe_ && pipe_->is_open();
}

// -1 when no process was started.
pid_t BrowserSession::pid() const { return process_ ? process_->pid() : -1; }

CdpReply BrowserSession::browser_command(const std::string& method, const json& params) {
  return pipe_->send(method, params, {}, options_.command_timeout_seconds);
}

// Returns an empty string when the active target has no entry in tabs_, for example after close()
// cleared them.
std::string BrowserSession::active_session() const {
  std::lock_guard lock(mutex_);
  for (const auto& tab : tabs_) {
    if (tab.info.target_id == active_target_) return tab.info.session_id;
  }
  return {};
}

CdpReply BrowserSession::page_command(const std::string& method, const json& params) {
  const std::string session = active_session();
  // Fails like an ordinary command, without touching the pipe.
  if (session.empty()) return {nullptr, "no open tab"};
  return pipe_->send(method, params, session, options_.command_timeout_seconds);
}

// returnByValue asks the browser for the value as JSON rather than a remote object handle. A
// thrown exception arrives inside a successful reply as exceptionDetails and is turned into the
// error text here; the exception's description wins over the generic text.
EvalResult BrowserSession::evaluate(const std::string& expression, bool await_promise) {
  CdpReply reply = page_command("Runtime.evaluate", {{"expression", expression},
                                                     {"returnByValue", true},
                                                     {"awaitPromise", await_promise}});
  if (!reply.ok()) return {nullptr, reply.error};
  if (auto details = reply.result.find("exceptionDetails"); details != reply.result.end()) {
    std::string text = details->value("text", std::string("script failed"));
    if (details->contains("exception")) {
      text = (*details)["exception"].value("description", text);
    }
    return {nullptr, text};
  }
  const json& result = reply.result["result"];
  // An undefined result has no value member and becomes null.
  return {result.contains("value") ? result["value"] : json(nullptr), ""};
}

// Copies only the public part under the lock, so callers can keep the list while events go on
// changing tabs_.
std::vector<TabInfo> BrowserSession::tabs() const {
  std::lock_guard lock(mutex_);
  std::vector<TabInfo> result;
  for (const auto& tab : tabs_) result.push_back(tab.info);
  return result;
}

int BrowserSession::active_tab_index() const {
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < tabs_.size(); ++i) {
    if (tabs_[i].info.target_id == active_target_) return static_cast<int>(i);
  }
  return -1;
}

std::optional<TabInfo> BrowserSession::active_tab() const {
  std::lock_guard lock(mutex_);
  for (const auto& tab : tabs_) {
    if (tab.info.target_id == active_target_) return tab.info;
  }
  return std::nullopt;
}

// The caller must hold mutex_. The pointer points into tabs_ and is valid only until tabs_
// changes, so it must not be kept across an unlock.
BrowserSession::TabState* BrowserSession::find_tab_locked(const std::string& target_id) {
  for (auto& tab : tabs_) {
    if (tab.info.target_id == target_id) return &tab;
  }
  return nullptr;
}

BrowserSession::TabState* BrowserSession::find_session_locked(const std::string& session_id) {
  for (auto& tab : tabs_) {
    if (tab.info.session_id == session_id) return &tab;
  }
  return nullptr;
}

// True as soon as on_attached has added the target; false if the deadline passes first.
bool BrowserSession::wait_for_tab(const std::string& target_id, double seconds) {
  std::unique_lock lock(mutex_);
  return changed_.wait_until(lock, after(seconds),
                             [&] { return find_tab_locked(target_id) != nullptr; });
}

// Runs on the reading thread. Only page targets are tracked, but every auto-attached target waits
// for the debugger on start, so each one is resumed below.
void BrowserSession::on_attached(const json& params) {
  const std::string session_id = params.value("sessionId", std::string());
  const json& info = params["targetInfo"];
  if (info.value("type", std::string()) == "page") {
    TabState tab;
    tab.info = {info.value("targetId", std::string()), session_id,
                info.value("url", std::string()), info.value("title", std::string()),
                info.value("openerId", std::string())};
    {
      std::lock_guard lock(mutex_);
      tabs_.push_back(tab);
      ++tabs_opened_;
      changed_.notify_all();
    }
    // Page.enable turns on the dialog and frame events on_event reads. It is posted rather than
    // sent, because waiting here would block the thread that reads replies.
    pipe_->post("Page.enable", json::object(), session_id);
  }
  // Posted in order, so the page is watched before its first script runs.
  pipe_->post("Runtime.runIfWaitingForDebugger", json::object(), session_id);
}

// Handles events on the reading thread. Attach and dialog events post commands and return early;
// the other handled events update state under mutex_ and end in a single notify_all. Unhandled
// methods return without waking anyone.
void BrowserSession::on_event(const CdpEvent& event) {
  const json& p = event.params;
  if (event.method == "Target.attachedToTarget") {
    on_attached(p);
    return;
  }
  if (event.method == "Page.javascriptDialogOpening") {
    // An open dialog freezes the page, so it is answered at once. For a prompt, the default text
    // is sent as the answer.
    const bool accept = options_.accept_dialogs;
    json answer = {{"accept", accept}};
    if (p.value("type", std::string()) == "prompt") {
      answer["promptText"] = p.value("defaultPrompt", std::string());
    }
    pipe_->post("Page.handleJavaScriptDialog", answer, event.session_id);
    std::lock_guard lock(mutex_);
    notices_.push_back("The page showed a " + p.value("type", std::string("dialog")) +
                       " dialog saying \"" + p.value("message", std::string()) + "\"; it was " +
                       (accept ? "accepted" : "dismissed") + ".");
    return;
  }
  std::lock_guard lock(mutex_);
  if (event.method == "Target.targetInfoChanged") {
    const json& info = p["targetInfo"];
    if (TabState* tab = find_tab_locked(info.value("targetId", std::string()))) {
      tab->info.url = info.value("url", tab->info.url);
      tab->info.title = info.value("title", tab->info.title);
    }
  } else if (event.method == "Target.detachedFromTarget" ||
             event.method == "Target.targetDestroyed") {
    const std::string target_id = p.value("targetId", std::string());
    const std::string session_id = p.value("sessionId", std::string());
    // Detach events carry a sessionId and destroy events a targetId. Each non-empty id removes the
    // tabs that match it; an empty id matches nothing.
    std::erase_if(tabs_, [&](const TabState& tab) {
      return (!target_id.empty() && tab.info.target_id == target_id) ||
             (!session_id.empty() && tab.info.session_id == session_id);
    });
    // If the active tab went away, the newest remaining tab becomes active, or none when tabs_ is
    // empty.
    if (find_tab_locked(active_target_) == nullptr) {
      active_target_ = tabs_.empty() ? std::string() : tabs_.back().info.target_id;
    }
  } else if (event.method == "Target.targetCrashed") {
    notices_.push_back("A page crashed (" + p.value("status", std::string("unknown")) + ").");
  } else if (event.method == "Page.frameRequestedNavigation" ||
             event.method == "Page.frameStartedLoading") {
    TabState* tab = find_session_locked(event.session_id);
    // A page target's main frame has the target's id. A requested navigation counts as loading
    // already: the loading events follow only once the browser has started it.
    if (tab && p.value("frameId", std::string()) == tab->info.target_id) {
      ++tab->navigations;
      tab->loading = true;
    }
  } else if (event.method == "Page.frameStoppedLoading") {
    TabState* tab = find_session_locked(event.session_id);
    if (tab && p.value("frameId", std::string()) == tab->info.target_id) tab->loading = false;
  } else if (event.method == "Browser.downloadWillBegin") {
    // The navigation became a download: no page will load.
    if (TabState* tab = find_tab_locked(active_target_)) tab->loading = false;
    const std::string name = p.value("suggestedFilename", std::string("file"));
    // Keyed by guid so the final progress event, which reports the guid, can name the file.
    download_names_[p.value("guid", std::string())] = name;
    notices_.push_back("A download started: " + name + " from " + p.value("url", std::string()));
  } else if (event.method == "Browser.downloadProgress") {
    const std::string state = p.value("state", std::string());
    // Only final states add a notice; other progress updates just wake the waiters.
    if (state == "completed" || state == "canceled") {
      const std::string name = download_names_[p.value("guid", std::string())];
      notices_.push_back("The download of " + name + " " + state + ".");
    }
  } else {
    return;
  }
  changed_.notify_all();
}

// For example, 2 tabs opened plus 3 navigations on the active tab give a mark of 5; a new tab or a
// new navigation makes it 6, and settle() reads that as a start. Switching the active tab can also
// move the sum, since navigations are counted per tab.
long BrowserSession::navigation_mark() const {
  std::lock_guard lock(mutex_);
  long total = tabs_opened_;  // both counts only grow, so their sum moves when either does
  for (const auto& tab : tabs_) {
    if (tab.info.target_id == active_target_) total += tab.navigations;
  }
  return total;
}

// Works in two phases: up to kNavigationStartGrace for the mark to move, then up to
// load_timeout_seconds for the active tab to stop loading. A vanished active tab ends either wait
// at once.
bool BrowserSession::settle(long mark) {
  // One round trip through the page first: a navigation the action caused in the page is
  // requested by then, so the grace below only has to cover events still on their way.
  evaluate("0");
  std::unique_lock lock(mutex_);
  auto active = [&]() -> TabState* { return find_tab_locked(active_target_); };
  const bool started = changed_.wait_until(lock, after(kNavigationStartGrace), [&] {
    TabState* tab = active();
    return !tab || tab->navigations + tabs_opened_ != mark;
  });
  // No navigation started within the grace, so the action counts as settled.
  if (!started) return true;
  return changed_.wait_until(lock, after(options_.load_timeout_seconds), [&] {
    TabState* tab = active();
    return !tab || !tab->loading;
  });
}

// First waits on the loading flag, then polls document.readyState every 20 ms until the same
// deadline. A failed evaluation returns false at once.
bool BrowserSession::wait_for_load(double timeout_seconds) {
  const auto deadline = after(timeout_seconds);
  {
    std::unique_lock lock(mutex_);
    // The result is ignored: if the flag is still set at the deadline, the loop below gets no time
    // and the call returns false.
    changed_.wait_until(lock, deadline, [&] {
      TabState* tab = find_tab_locked(active_target_);
      return !tab || !tab->loading;
    });
  }
  // The events can trail the page; its own word on being ready decides.
  while (Clock::now() < deadline) {
    EvalResult state = evaluate("document.readyState");
    if (!state.ok()) return false;
    // A non-string value never equals "complete", so polling goes on.
    if (state.value == "complete") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// errorText in a successful reply means the browser could not carry out the navigation, and that
// is reported. A load time-out only logs a warning and still counts as done.
std::optional<std::string> BrowserSession::navigate(const std::string& url) {
  CdpReply reply = page_command("Page.navigate", {{"url", url}});
  if (!reply.ok()) return "Navigation to " + url + " failed: " + reply.error;
  const std::string failure = reply.result.value("errorText", std::string());
  if (!failure.empty()) return "Navigation to " + url + " failed: " + failure;
  if (!wait_for_load(options_.load_timeout_seconds)) {
    logger()->warn("⚠️ [BrowserSession] {} did not finish loading in time", url);
  }
  return std::nullopt;
}

std::optional<std::string> BrowserSession::go_back() {
  CdpReply history = page_command("Page.getNavigationHistory");
  if (!history.ok()) return "Cannot read the tab's history: " + history.error;
  // With currentIndex 0 there is no earlier entry, and the call returns without navigating.
  const int current = history.result.value("currentIndex", 0);
  if (current <= 0) return std::string("There is no previous page in this tab");
  const json& entry = history.result["entries"][current - 1];
  // The mark is taken before the command, so settle() sees the navigation the command starts.
  const long mark = navigation_mark();
  CdpReply reply = page_command("Page.navigateToHistoryEntry", {{"entryId", entry["id"]}});
  if (!reply.ok()) return "Going back failed: " + reply.error;
  // settle() waits for the loading events; wait_for_load() then checks readyState. Neither result
  // changes the return value.
  settle(mark);
  wait_for_load(options_.load_timeout_seconds);
  return std::nullopt;
}

// active_target_ changes only after the browser accepted the switch, so a failed switch keeps page
// commands on the old tab.
std::optional<std::string> BrowserSession::activate(const std::string& target_id) {
  CdpReply reply = browser_command("Target.activateTarget", {{"targetId", target_id}});
  if (!reply.ok()) return "Cannot switch to the tab: " + reply.error;
  std::lock_guard lock(mutex_);
  active_target_ = target_id;
  return std::nullopt;
}

// The tab always opens blank and the URL is loaded through navigate(), which waits for the load
// and reports failures; an empty URL or about:blank leaves the tab blank.
std::optional<std::string> BrowserSession::open_tab(const std::string& url) {
  CdpReply reply = browser_command("Target.createTarget", {{"url", "about:blank"}});
  if (!reply.ok()) return "Cannot open a tab: " + reply.error;
  const std::string target_id = reply.result.value("targetId", std::string());
  if (!wait_for_tab(target_id, options_.command_timeout_seconds)) {
    return std::string("The new tab did not come up");
  }
  if (auto failed = activate(target_id)) return failed;
  return url.empty() || url == "about:blank" ? std::nullopt : navigate(url);
}

// Indexes follow tabs(), that is attach order. Once the switch succeeds, bringToFront's reply is
// not checked.
std::optional<std::string> BrowserSession::switch_tab(int index) {
  auto all = tabs();
  if (index < 0 || index >= static_cast<int>(all.size())) {
    return "There is no tab " + std::to_string(index);
  }
  if (auto failed = activate(all[index].target_id)) return failed;
  page_command("Page.bringToFront");
  return std::nullopt;
}

// Refuses to close the last tab. After closeTarget it waits for the detach or destroy event to
// remove the tab; by then on_event has picked a new active target if needed. That target is
// activated outside the lock because activate() takes mutex_ itself.
std::optional<std::string> BrowserSession::close_tab(int index) {
  auto all = tabs();
  if (index < 0 || index >= static_cast<int>(all.size())) {
    return "There is no tab " + std::to_string(index);
  }
  if (all.size() == 1) return std::string("The only open tab cannot be closed");
  const std::string target_id = all[index].target_id;
  CdpReply reply = browser_command("Target.closeTarget", {{"targetId", target_id}});
  if (!reply.ok()) return "Cannot close the tab: " + reply.error;
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, after(options_.command_timeout_seconds),
                      [&] { return find_tab_locked(target_id) == nullptr; });
  const std::string next = active_target_;
  lock.unlock();
  if (!next.empty()) {
    activate(next);
    page_command("Page.bringToFront");
  }
  return std::nullopt;
}

std::vector<std::string> BrowserSession::take_notices() {
  std::lock_guard lock(mutex_);
  // Leaves an empty list behind, so each notice is returned only once.
  return std::exchange(notices_, {});
}

std::optional<std::string> BrowserSession::screenshot() {
  CdpReply reply = page_command("Page.captureScreenshot", {{"format", "png"}});
  // nullopt covers both a failed command and a reply without data.
  if (!reply.ok() || !reply.result.contains("data")) return std::nullopt;
  return reply.result["data"].get<std::string>();
}

}  // namespace vantrel::browser
