// The desktop entry with a real WebKitGTK window on a private Xvfb, showing a page from a
// loopback test server that reports what the page bridge gave it.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <spdlog/sinks/ostream_sink.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/json.hpp"
#include "core/log.hpp"
#include "desktop/desktop_entry.hpp"
#include "support/log_capture.hpp"
#include "support/xvfb.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vantrel::json;
using vantrel::desktop::DesktopOptions;
using vantrel::desktop::Window;

namespace {

// When this variable is set, the process is the re-executed child that runs only
// DesktopEntryNoDisplay, and every other test skips.
const char* const kNoDisplayChild = "VANTREL_TEST_NO_DISPLAY_CHILD";

bool in_no_display_child() { return std::getenv(kNoDisplayChild) != nullptr; }

// GTK keeps its first display for the life of the process, so one X server serves all tests.
class XvfbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The no-display child must start without an X server, so it skips all of this.
    if (in_no_display_child()) return;
    // With WAYLAND_DISPLAY cleared, GTK connects to the Xvfb started here.
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("VANTREL_CONFIRM_CLOSE");  // the tests answer the close question themselves
    std::string error;
    xvfb_ = vantrel::test::Xvfb::start(error);
    ASSERT_TRUE(xvfb_) << error;
  }
  void TearDown() override { xvfb_.reset(); }

 private:
  std::unique_ptr<vantrel::test::Xvfb> xvfb_;
};
// Registering at static initialization makes gtest run SetUp before the first test, and the
// pointer is kept only so the call can sit at namespace scope.
const auto* const kXvfbEnvironment = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

// Returns only stdout, so callers add 2>&1 where they need stderr, and returns an empty string if
// popen fails.
std::string run_command(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
    pclose(pipe);
  }
  return out;
}

// What this test's components log, as one collected text.
class LogCapture : public vantrel::test::LogCapture {
 public:
  LogCapture() : vantrel::test::LogCapture("desktop_app", false, "") {}
};

struct TempDir {
  fs::path path;
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "vantrel-desktop-XXXXXX").string();
    path = mkdtemp(templ.data());
  }
  // The error_code overload keeps a failed cleanup from throwing out of the destructor.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// An invalid icon is plain text so that loading it fails, and a valid one is a 32x32 PNG with
// alpha; an ASSERT failure here returns only from this function.
void write_icon(const fs::path& path, bool valid) {
  fs::create_directories(path.parent_path());
  if (!valid) {
    std::ofstream(path) << "not an image";
    return;
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 32, 32);
  gdk_pixbuf_fill(pixbuf, 0x3366ccff);
  ASSERT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr));
  g_object_unref(pixbuf);
}

// After load, the page asks the bridge for app info, records the user-select styles of the body
// and the input, and posts the result to /report; a rejected bridge call is recorded as
// bridge_error instead of info.
const char* const kPage = R"(<!doctype html>
<html><body><p>Vantrel test page</p><input id="field">
<script>
window.addEventListener('load', async function () {
  var report = {};
  try { report.info = await window.vantrel.get_app_info(); }
  catch (e) { report.bridge_error = String(e); }
  var body = getComputedStyle(document.body), field = getComputedStyle(document.getElementById('field'));
  report.body_select = body.userSelect || body.webkitUserSelect;
  report.input_select = field.userSelect || field.webkitUserSelect;
  await fetch('/report', {method: 'POST', headers: {'Content-Type': 'application/json'},
                          body: JSON.stringify(report)});
});
</script></body></html>)";

// What the loopback server and the window driver saw during one desktop run.
struct Observed {
  // Guards every field below, and changed is notified when a close question is added.
  std::mutex mutex;
  std::condition_variable changed;
  std::string user_agent;
  std::string cookie;
  json report;
  std::string window_info;   // xwininfo of the window while it was on screen
  std::string window_props;  // xprop of the window
  bool open_after_refusal = false;
  std::vector<std::string> questions;
};

// Serves the test page and, when the page reports, inspects the window and closes it: the
// first close is refused through the close confirmer, the second accepted.
class PageServer {
 public:
  explicit PageServer(Observed& seen) : seen_(seen) {
    // Idle keep-alive connections would hold up stop() for seconds.
    server_.set_keep_alive_max_count(1);
    server_.Get("/", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(seen_.mutex);
        // Recorded on every GET of the root page; the cookie is empty on the first run with fresh
        // storage.
        seen_.user_agent = req.get_header_value("User-Agent");
        seen_.cookie = req.get_header_value("Cookie");
      }
      // Max-Age of an hour lets the cookie outlive one run and come back from the shared storage
      // directory.
      res.set_header("Set-Cookie", "vantrel_test=kept; Max-Age=3600; Path=/");
      res.set_content(kPage, "text/html");
    });
    server_.Post("/report", [this](const httplib::Request& req, httplib::Response& res) {
      on_report(req.body);
      res.set_content("{}", "application/json");
    });
  }
  ~PageServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Binding up front gives the url before the desktop entry starts the serving thread.
  bool bind() {
    // The port is kept for url(), and only a positive value counts as bound.
    port_ = server_.bind_to_any_port("127.0.0.1");
    return port_ > 0;
  }
  bool start(std::string& error) {
    if (port_ <= 0) {
      error = "test server is not bound";
      return false;
    }
    // listen_after_bind blocks until stop(), so it gets its own thread, which the destructor joins
    // after stopping the server.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    return true;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Must be called before the page reports, because on_report dereferences window_;
  // on_window_created does this.
  void attach(Window& window) { window_ = &window; }

 private:
  // Runs on the server thread: it captures the window's geometry and properties while the window
  // is mapped, closes it once (refused), waits up to 20 s for the confirmer to record the
  // question, checks the window is still there, and then closes it again.
  void on_report(const std::string& body) {
    std::string info = run_command("xwininfo -name 'Vantrel Client' 2>&1");
    std::string props = run_command("xprop -name 'Vantrel Client' WM_NORMAL_HINTS _NET_WM_ICON 2>&1");
    std::unique_lock lock(seen_.mutex);
    seen_.report = vantrel::parse_json_or_discarded(body);
    seen_.window_info = info;
    seen_.window_props = props;
    // The confirmer locks seen.mutex as well, so the lock is released around each close() call.
    lock.unlock();

    window_->close();  // refused by the confirmer
    lock.lock();
    seen_.changed.wait_for(lock, 20s, [&] { return !seen_.questions.empty(); });
    lock.unlock();
    bool open = run_command("xwininfo -name 'Vantrel Client' 2>&1").find("Width:") !=
                std::string::npos;
    lock.lock();
    seen_.open_after_refusal = open;
    lock.unlock();
    window_->close();
  }

  Observed& seen_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  Window* window_ = nullptr;
};

// Holds run_desktop's status, the durations passed to the injected sleeper, how many times
// wait_background was called, and the captured log.
struct RunResult {
  int status = -1;
  std::vector<std::chrono::milliseconds> sleeps;
  int background_waits = 0;
  std::string log;
};

RunResult run_desktop_against_page(Observed& seen, const fs::path& resources,
                                   const fs::path& storage) {
  PageServer server(seen);
  RunResult result;
  LogCapture log;
  DesktopOptions options;
  options.resource_dir = resources;
  options.start.storage_dir = storage.string();
  // Injecting the sleeper and the background wait means nothing actually pauses, and the test sees
  // what was requested.
  options.sleeper = [&](std::chrono::milliseconds d) { result.sleeps.push_back(d); };
  options.wait_background = [&] { ++result.background_waits; };
  // Safety net: a page that never reports must not hang the test run.
  std::mutex window_mutex;
  // Shared between the closed subscriber and the watchdog under window_mutex, and null once the
  // window has closed.
  Window* window_alive = nullptr;
  bool give_up = false;
  options.on_window_created = [&](Window& window) {
    server.attach(window);
    {
      std::lock_guard lock(window_mutex);
      window_alive = &window;
    }
    window.subscribe_closed([&] {
      std::lock_guard lock(window_mutex);
      window_alive = nullptr;
    });
    window.set_close_confirmer([&](const std::string& question) {
      std::lock_guard lock(seen.mutex);
      seen.questions.push_back(question);
      seen.changed.notify_all();
      // Refuses the first close and accepts every later one, or any close once the watchdog has
      // given up, so the watchdog's own close always goes through.
      return seen.questions.size() > 1 || give_up;
    });
  };
  std::atomic<bool> done{false};
  // Polls done every 100 ms for about 60 s; if the window is still open by then, it records a
  // failure, sets give_up under seen.mutex (where the confirmer reads it) and closes the window.
  std::thread watchdog([&] {
    for (int i = 0; i < 600 && !done; ++i) std::this_thread::sleep_for(100ms);
    std::lock_guard lock(window_mutex);
    if (done || !window_alive) return;
    ADD_FAILURE() << "page never reported";
    {
      std::lock_guard seen_lock(seen.mutex);
      give_up = true;
    }
    window_alive->close();
  });
  if (!server.bind()) {
    // done is set before the join so the watchdog exits at its next poll instead of waiting out
    // the full 60 s.
    done = true;
    watchdog.join();
    ADD_FAILURE() << "cannot bind test server";
    return result;
  }
  options.url = server.url();
  // The start callback runs the page server's thread, and run_desktop returns only after the
  // window has been closed.
  result.status = vantrel::desktop::run_desktop(
      [&](std::string& error) { return server.start(error); }, options);
  // done is set only after run_desktop returns, so the watchdog can act only during the run.
  done = true;
  watchdog.join();
  result.log = log.text();
  return result;
}

TEST(DesktopWindow, PageBridgeWindowGeometryAndStorageAcrossIconCases) {
  if (in_no_display_child()) GTEST_SKIP();
  struct Case {
    const char* name;
    std::optional<bool> icon_valid;  // nullopt: no icon file
    bool bridge_works;
    bool icon_set;
  };
  const Case cases[] = {
      {"icon missing", std::nullopt, true, false},
      {"icon present", true, true, true},
      // A failing step in on_shown skips the rest, so nothing is exposed.
      {"icon unreadable", false, false, false},
  };
  // One storage directory serves every case, so the cookie set on the first run is sent back on
  // later runs, while each case gets fresh resources.
  TempDir storage;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    TempDir resources;
    if (c.icon_valid) write_icon(resources.path / "static/img/nodeLogo.png", *c.icon_valid);
    Observed seen;
    RunResult run = run_desktop_against_page(seen, resources.path, storage.path);

    EXPECT_EQ(run.status, 0);
    // Each successful run asks the sleeper once for 1500 ms and waits for background work once.
    EXPECT_EQ(run.sleeps, std::vector<std::chrono::milliseconds>{1500ms});
    EXPECT_EQ(run.background_waits, 1);
    EXPECT_EQ(seen.user_agent, "VantrelClient/1.0");
    // The first run's cookie must come back on later runs from the same storage.
    if (i > 0) {
      EXPECT_NE(seen.cookie.find("vantrel_test=kept"), std::string::npos) << seen.cookie;
    }

    // A missing or unparsable report fails here, before any field is read.
    ASSERT_TRUE(seen.report.is_object()) << seen.report;
    if (c.bridge_works) {
      EXPECT_EQ(seen.report["info"]["platform"], "Linux");
      EXPECT_EQ(seen.report["info"]["version"], "1.0.0");
      EXPECT_EQ(seen.report["info"]["name"], "Vantrel Client");
    } else {
      EXPECT_FALSE(seen.report.contains("info"));
      EXPECT_NE(run.log.find("Error in on_shown: "), std::string::npos) << run.log;
    }
    EXPECT_EQ(seen.report["body_select"], "none");
    EXPECT_EQ(seen.report["input_select"], "text");

    EXPECT_NE(seen.window_info.find("Width: 1200"), std::string::npos) << seen.window_info;
    EXPECT_NE(seen.window_info.find("Height: 800"), std::string::npos) << seen.window_info;
    EXPECT_NE(seen.window_props.find("minimum size: 800 by 600"), std::string::npos)
        << seen.window_props;
    // The icon property must be present exactly in the case where a valid icon was set.
    EXPECT_EQ(seen.window_props.find("_NET_WM_ICON(CARDINAL)") != std::string::npos, c.icon_set)
        << seen.window_props;

    // The same question is asked twice: once for the refused close and once for the accepted one.
    EXPECT_EQ(seen.questions,
              (std::vector<std::string>{vantrel::desktop::kCloseQuestion,
                                        vantrel::desktop::kCloseQuestion}));
    EXPECT_TRUE(seen.open_after_refusal);
    for (const char* line : {"Initializing desktop application...", "Creating desktop window...",
                             "Application closing..."}) {
      EXPECT_NE(run.log.find(line), std::string::npos) << line;
    }
  }
}

TEST(DesktopEntry, StartFailuresEndWithStatusOne) {
  if (in_no_display_child()) GTEST_SKIP();
  {
    SCOPED_TRACE("server cannot start");
    LogCapture log;
    DesktopOptions options;
    int sleeps = 0, waits = 0;
    options.sleeper = [&](std::chrono::milliseconds) { ++sleeps; };
    options.wait_background = [&] { ++waits; };
    int status = vantrel::desktop::run_desktop(
        [](std::string& error) {
          error = "Address already in use";
          return false;
        },
        options);
    // When the server callback fails, run_desktop returns 1 before any sleep or background wait,
    // and the log carries the callback's error text.
    EXPECT_EQ(status, 1);
    EXPECT_EQ(sleeps, 0);
    EXPECT_EQ(waits, 0);
    EXPECT_NE(log.text().find("Local server could not be started: Address already in use"),
              std::string::npos)
        << log.text();
  }
  {
    // GTK holds on to the first display it opens, so the no-display start needs a process
    // of its own.
    SCOPED_TRACE("no display");
    char self[4096];
    // readlink doesn't add a terminator, so one byte is held back and the terminator is written at
    // index n.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    // Re-runs this same binary without DISPLAY or WAYLAND_DISPLAY, with the marker set and
    // filtered to the no-display test; since run_command returns only output, status=$? is echoed
    // to carry the exit code.
    std::string out = run_command(std::string("env -u DISPLAY -u WAYLAND_DISPLAY ") +
                                  kNoDisplayChild + "=1 '" + self +
                                  "' --gtest_filter=DesktopEntryNoDisplay.* 2>&1; echo status=$?");
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    EXPECT_NE(out.find("status=0"), std::string::npos) << out;
  }
}

// Runs only inside the child started above.
TEST(DesktopEntryNoDisplay, WindowCreationFailureIsLogged) {
  if (!in_no_display_child()) GTEST_SKIP();
  LogCapture log;
  DesktopOptions options;
  int waits = 0;
  options.sleeper = [](std::chrono::milliseconds) {};
  options.wait_background = [&] { ++waits; };
  // The server start succeeds here, so the failure comes from creating the window without a
  // display, and there is no background wait.
  int status = vantrel::desktop::run_desktop([](std::string&) { return true; }, options);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(waits, 0);
  EXPECT_NE(log.text().find("Error creating window: "), std::string::npos) << log.text();
}

}  // namespace
