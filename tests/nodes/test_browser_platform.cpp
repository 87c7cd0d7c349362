// The browser-automation platform against a real Chromium and a small site served here on
// 127.0.0.1. The browser is always told to resolve no host but loopback.
#include <dirent.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/environment.hpp"
#include "core/process.hpp"
#include "nodes/browser/agent_history.hpp"
#include "nodes/browser/browser_session.hpp"
#include "nodes/browser/cdp_pipe.hpp"
#include "nodes/browser/controller.hpp"
#include "nodes/browser/page_state.hpp"
#include "support/xvfb.hpp"

namespace vantrel::browser {
namespace {

namespace fs = std::filesystem;

// Stores the action's result once, so the action runs a single time, then asserts that it
// succeeded and prints its error otherwise. The do/while(0) wrapper lets the macro stand as one
// statement after an if. ASSERT_TRUE returns from the enclosing function on failure, so the macro
// only fits functions returning void, such as test bodies.
#define ASSERT_OK(action)                          \
  do {                                             \
    const ActionResult result_ = (action);         \
    ASSERT_TRUE(result_.ok()) << result_.error;    \
  } while (0)

// Each part of the page serves a test: the text field and select are submitted to /submit, the
// link leads to /second, the opener calls window.open, and the alerter changes #status only after
// alert() returns. The script attaches an open shadow root holding a button, the iframe loads
// /frame, and the last link starts a download.
const char* const kFormPage = R"HTML(<!doctype html>
<html><head><title>Form page</title></head><body>
<h1>Sign up</h1>
<form method="post" action="/submit">
  <input type="text" name="first_name" placeholder="First name">
  <select name="color"><option value="red">Red</option><option value="green">Green</option></select>
  <button type="submit">Send</button>
</form>
<a href="/second">Second page</a>
<button id="opener" onclick="window.open('/popup', '_blank')">Open tab</button>
<button id="alerter" onclick="alert('hello there'); document.getElementById('status').textContent = 'after alert'">Alert</button>
<p id="status">before alert</p>
<div id="host"></div>
<script>
  const root = document.getElementById('host').attachShadow({mode: 'open'});
  root.innerHTML = '<button>Shadow button</button>';
</script>
<iframe src="/frame" width="400" height="120"></iframe>
<a href="/download">Get file</a>
</body></html>)HTML";

// Same-origin frame content whose single field is looked up by its name to check in_frame and
// typing inside a frame.
const char* const kFramePage = R"HTML(<!doctype html>
<html><body><input name="frame_input" placeholder="Inside frame"></body></html>)HTML";

// The test site: records every form submission.
class LocalSite {
 public:
  // Routes are registered before binding. The server is then started on its own thread, and the
  // constructor spins until it reports running, so a test never navigates before the site can
  // answer.
  LocalSite() {
    // Builds a GET handler that captures the HTML by value, so each handler keeps its own copy
    // after the constructor returns.
    auto page = [](const std::string& html) {
      return [html](const httplib::Request&, httplib::Response& res) {
        res.set_content(html, "text/html");
      };
    };
    server_.Get("/", page(kFormPage));
    server_.Get("/frame", page(kFramePage));
    server_.Get("/second", page("<html><head><title>Second</title></head><body>The second page</body></html>"));
    server_.Get("/popup", page("<html><head><title>Popup</title></head><body>Popup page</body></html>"));
    server_.Get("/download", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Disposition", "attachment; filename=\"report.txt\"");
      res.set_content("report", "text/plain");
    });
    // Runs on the server thread while the test reads submissions(), hence the lock. It records the
    // (first_name, color) pair and echoes the name, so extract_content can look for "Thanks,
    // <name>".
    server_.Post("/submit", [this](const httplib::Request& req, httplib::Response& res) {
      std::string name = req.get_param_value("first_name");
      {
        std::lock_guard lock(mutex_);
        submissions_.push_back({name, req.get_param_value("color")});
      }
      res.set_content("<html><head><title>Thanks</title></head><body>Thanks, " + name +
                          "</body></html>",
                      "text/html");
    });
    // Binds to a free port on loopback only. The chosen port is kept for url(), so tests never
    // hard-code a port.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks until stop() is called in the destructor.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() makes listen_after_bind return, and only then can the server thread be joined.
  ~LocalSite() {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Returns a copy taken under the lock, so callers can compare or index it without racing the
  // POST handler.
  std::vector<std::pair<std::string, std::string>> submissions() {
    std::lock_guard lock(mutex_);
    return submissions_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  // One (first_name, color) pair per POST, in arrival order.
  std::vector<std::pair<std::string, std::string>> submissions_;
};

BrowserOptions test_options(bool headless) {
  BrowserOptions options;
  options.launch.headless = headless;
  options.launch.extra_args = {
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1"};
  options.command_timeout_seconds = 20;
  options.load_timeout_seconds = 20;
  return options;
}

// Running processes whose command line mentions `needle`, or whose process group is `group`.
// Zombies are left out: the browser's helpers are reaped by init, in its own time.
std::vector<std::string> processes_matching(const std::string& needle, pid_t group) {
  std::vector<std::string> found;
  // If /proc cannot be opened, the loop never runs and the result is empty.
  DIR* dir = opendir("/proc");
  while (dirent* entry = dir ? readdir(dir) : nullptr) {
    const std::string name = entry->d_name;
    // Only all-digit entries are process ids; entries such as "self" are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmdline("/proc/" + name + "/cmdline");
    std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    // The arguments in cmdline are NUL-separated. Turning the NULs into spaces lets the needle
    // match inside the joined text.
    std::replace(text.begin(), text.end(), '\0', ' ');
    std::ifstream stat("/proc/" + name + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state letter follows the ") " that closes the command name. rfind is used because that
    // name can itself contain ')'. Example: "1234 (chrome) S ..." has ')' at 12, so the letter is
    // at 14 and is 'S'. An empty line means the process vanished before its stat was read.
    if (line.empty() || line.substr(line.rfind(')') + 2, 1) == "Z") continue;
    // getpgid gives -1 for a process that has just exited, which never equals a positive group.
    const pid_t pgid = getpgid(std::stoi(name));
    // An empty needle turns off command-line matching, and a group of zero or less turns off group
    // matching. Each hit is reported with at most 120 characters of its command line.
    if ((!needle.empty() && text.find(needle) != std::string::npos) || (group > 0 && pgid == group)) {
      found.push_back(name + ": " + text.substr(0, 120));
    }
  }
  if (dir) closedir(dir);
  return found;
}

// Returns the first element, in state order, whose attribute equals value. The pseudo-attribute
// "text" also matches an element's visible text.
std::optional<PageElement> element_where(const PageState& state, const std::string& attribute,
                                         const std::string& value) {
  for (const auto& element : state.elements) {
    auto found = element.attributes.find(attribute);
    if (found != element.attributes.end() && found->second == value) return element;
    if (attribute == "text" && element.text == value) return element;
  }
  return std::nullopt;
}

// One browser per test; the test ends by checking that nothing of it is left.
class BrowserPlatformTest : public ::testing::Test {
 protected:
  // Fills pid_ and profile_, which TearDown needs to check that nothing is left after close.
  void launch(bool headless = true) {
    std::string error;
    browser_ = BrowserSession::launch(test_options(headless), error);
    ASSERT_TRUE(browser_) << error;
    pid_ = browser_->pid();
    // profile_ keeps the whole "--user-data-dir=<path>" flag as the search needle. TearDown drops
    // the 16-character prefix to get the folder path.
    profile_ = "--user-data-dir=" + [&] {
      // The profile folder is named on the browser's command line.
      std::ifstream cmdline("/proc/" + std::to_string(pid_) + "/cmdline");
      std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
      auto at = text.find("--user-data-dir=");
      // Takes the text from after the 16-character flag up to the NUL that ends that argument.
      return text.substr(at + 16, text.find('\0', at) - at - 16);
    }();
    // Browser actions reach the session through this pointer, which browser_ owns.
    context_.browser = browser_.get();
  }
  // Skipped when launch failed. After close, no process may carry the profile flag or sit in the
  // process group numbered by the browser's pid, and the profile folder must be gone.
  void TearDown() override {
    if (!browser_) return;
    browser_->close();
    EXPECT_EQ(processes_matching(profile_, pid_), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(profile_.substr(16)));
  }
  // Every action goes through the controller with the fixture's shared context, as the agent's
  // actions would.
  ActionResult act(const std::string& name, const json& params = json::object()) {
    return controller_.act(name, params, context_);
  }
  // Collects state without a screenshot. On failure it records a non-fatal error and returns an
  // empty PageState, so the test can still report more.
  PageState state() {
    auto result = collect_page_state(*browser_, false);
    EXPECT_TRUE(result.state) << result.error;
    return result.state.value_or(PageState{});
  }
  // Reads fresh state each time, so the index belongs to the page now shown. A miss prints the
  // page text and returns -1, which makes the following action fail.
  int index_of(const std::string& attribute, const std::string& value) {
    auto element = element_where(state(), attribute, value);
    EXPECT_TRUE(element) << attribute << "=" << value << " not in\n" << state().to_text();
    return element ? element->index : -1;
  }

  // Declared first, so the site is up before any launch and is destroyed after the browser
  // members.
  LocalSite site_;
  Controller controller_;
  ActionContext context_;
  std::unique_ptr<BrowserSession> browser_;
  pid_t pid_ = -1;
  std::string profile_;
};

// A visible browser needs a display. DISPLAY is set in the environment before launch so the
// browser process inherits it.
TEST_F(BrowserPlatformTest, VisibleBrowserUnderXvfbShowsThePageAndLeavesNothingBehind) {
  std::string error;
  auto xvfb = test::Xvfb::start(error);
  ASSERT_TRUE(xvfb) << error;
  environment().set("DISPLAY", xvfb->display());
  launch(/*headless=*/false);
  ASSERT_OK(act("go_to_url", {{"url", site_.url()}}));
  // true requests a screenshot, which state() leaves out.
  auto collected = collect_page_state(*browser_, true);
  ASSERT_TRUE(collected.state) << collected.error;
  EXPECT_EQ(collected.state->title, "Form page");
  ASSERT_TRUE(collected.state->screenshot_png_base64);
  EXPECT_EQ(collected.state->screenshot_png_base64->rfind("iVBORw0KGgo", 0), 0u);  // PNG magic
  // Closed here so the check runs while Xvfb still lives. TearDown then calls close again and
  // repeats its checks.
  browser_->close();
  EXPECT_EQ(processes_matching(profile_, pid_), std::vector<std::string>{});
}

TEST_F(BrowserPlatformTest, StateListsFormFrameAndShadowElements) {
  launch();
  ASSERT_OK(act("go_to_url", {{"url", site_.url()}}));
  PageState page = state();
  EXPECT_EQ(page.url, site_.url());
  ASSERT_EQ(page.tabs.size(), 1u);
  EXPECT_TRUE(page.tabs[0].active);
  auto name = element_where(page, "name", "first_name");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->tag, "input");
  EXPECT_EQ(name->attributes.at("placeholder"), "First name");
  auto frame_input = element_where(page, "name", "frame_input");
  ASSERT_TRUE(frame_input) << page.to_text();
  EXPECT_TRUE(frame_input->in_frame);
  auto shadow = element_where(page, "text", "Shadow button");
  ASSERT_TRUE(shadow) << page.to_text();
  EXPECT_TRUE(shadow->in_shadow);
  EXPECT_TRUE(element_where(page, "href", "/second"));
  // to_text renders each element as "[index]<tag ...".
  EXPECT_NE(page.to_text().find("[" + std::to_string(name->index) + "]<input"), std::string::npos);
  // Typing into the frame reaches the frame's field.
  ASSERT_OK(act("input_text", {{"index", frame_input->index}, {"text", "in frame"}}));
  // Reading through contentDocument works because the frame comes from the same origin.
  auto frame_value = browser_->evaluate(
      "document.querySelector('iframe').contentDocument.querySelector('input').value");
  EXPECT_EQ(frame_value.value, "in frame");
}

TEST_F(BrowserPlatformTest, TypedFormArrivesAtTheSiteByClickAndByEnter) {
  launch();
  ASSERT_OK(act("go_to_url", {{"url", site_.url()}}));
  ASSERT_OK(act("input_text", {{"index", index_of("name", "first_name")}, {"text", "Ada Lovelace"}}));
  // The select is filled with the option's visible text "Green". The site receives its value
  // "green", so the option was chosen by label.
  ASSERT_OK(act("input_text", {{"index", index_of("name", "color")}, {"text", "Green"}}));
  auto clicked = act("click_element", {{"index", index_of("text", "Send")}});
  ASSERT_TRUE(clicked.ok()) << clicked.error;
  EXPECT_EQ(site_.submissions(), (std::vector<std::pair<std::string, std::string>>{{"Ada Lovelace", "green"}}));
  EXPECT_EQ(browser_->active_tab()->url, site_.url("/submit"));
  auto text = act("extract_content");
  EXPECT_NE(text.extracted_content.find("Thanks, Ada Lovelace"), std::string::npos) << text.extracted_content;

  // After going back, indexes are read again through index_of, because those taken on the form
  // page before submitting belong to a page that has since been left.
  ASSERT_OK(act("go_back"));
  ASSERT_OK(act("input_text", {{"index", index_of("name", "first_name")}, {"text", "Grace"}}));
  // Enter in a text field submits the form without any click.
  ASSERT_OK(act("send_keys", {{"keys", "Enter"}}));
  ASSERT_EQ(site_.submissions().size(), 2u);
  EXPECT_EQ(site_.submissions()[1].first, "Grace");  // the earlier text was replaced
}

TEST_F(BrowserPlatformTest, LinksTabsDialogsAndStaleElements) {
  launch();
  ASSERT_OK(act("go_to_url", {{"url", site_.url()}}));

  // This index is taken on the form page and reused after navigation to provoke the stale-element
  // error.
  const int link = index_of("href", "/second");
  ASSERT_OK(act("click_element", {{"index", link}}));
  EXPECT_EQ(browser_->active_tab()->url, site_.url("/second"));
  // The numbers belong to the page they were taken from.
  auto stale = act("click_element", {{"index", link}});
  EXPECT_NE(stale.error.find("not on the page any more"), std::string::npos) << stale.error;
  ASSERT_OK(act("go_back"));

  // window.open creates a second tab, and the result reports that the controller switched to it as
  // tab 1.
  auto opened = act("click_element", {{"index", index_of("id", "opener")}});
  ASSERT_TRUE(opened.ok()) << opened.error;
  EXPECT_NE(opened.extracted_content.find("switched to it (tab 1)"), std::string::npos)
      << opened.extracted_content;
  PageState with_popup = state();
  ASSERT_EQ(with_popup.tabs.size(), 2u);
  EXPECT_TRUE(with_popup.tabs[1].active);
  EXPECT_EQ(with_popup.url, site_.url("/popup"));
  EXPECT_EQ(with_popup.title, "Popup");

  ASSERT_OK(act("switch_tab", {{"index", 0}}));
  EXPECT_EQ(state().title, "Form page");
  ASSERT_OK(act("close_tab", {{"index", 1}}));
  EXPECT_EQ(browser_->tabs().size(), 1u);
  EXPECT_FALSE(act("close_tab", {{"index", 0}}).ok());  // the last tab stays

  // An alert is answered at once, so the page goes on running.
  auto alerted = act("click_element", {{"index", index_of("id", "alerter")}});
  ASSERT_TRUE(alerted.ok()) << alerted.error;
  EXPECT_NE(alerted.extracted_content.find("alert dialog saying \"hello there\"; it was accepted"),
            std::string::npos)
      << alerted.extracted_content;
  // #status changes only after alert() returns, so this shows that the dialog was answered and the
  // script went on.
  EXPECT_EQ(browser_->evaluate("document.getElementById('status').textContent").value, "after alert");

  // After the popup tab was closed one tab remains, so the new tab gets index 1 and becomes
  // active.
  ASSERT_OK(act("open_tab", {{"url", site_.url("/second")}}));
  EXPECT_EQ(browser_->active_tab_index(), 1);
  EXPECT_EQ(state().title, "Second");
}

// The Content-Disposition header makes /download a file download named report.txt.
TEST_F(BrowserPlatformTest, DownloadIsReported) {
  launch();
  ASSERT_OK(act("go_to_url", {{"url", site_.url()}}));
  auto clicked = act("click_element", {{"index", index_of("href", "/download")}});
  ASSERT_TRUE(clicked.ok()) << clicked.error;
  std::string seen = clicked.extracted_content;
  // Completion can arrive after the click returns. Notices are polled up to 100 times at 20 ms,
  // about two seconds, until the completion line appears.
  for (int i = 0; i < 100 && seen.find("report.txt completed") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (auto& notice : browser_->take_notices()) seen += "\n" + notice;
  }
  EXPECT_NE(seen.find("A download started: report.txt"), std::string::npos) << seen;
  EXPECT_NE(seen.find("report.txt completed"), std::string::npos) << seen;
}

// One program does not exist, and /bin/true exits at once without ever acting as a browser. The
// two cases must give different errors. options is reused, with only the executable changed per
// case.
TEST(BrowserLaunchTest, AProgramThatIsNoBrowserFailsWithoutLeftovers) {
  BrowserOptions options = test_options(true);
  options.start_timeout_seconds = 5;
  struct Case {
    std::string program;
    std::string error_part;
  } cases[] = {
      {"/nonexistent/chromium", "browser not found"},
      {"/bin/true", "browser did not start"},
  };
  for (const auto& c : cases) {
    options.launch.executable = c.program;
    std::string error;
    EXPECT_EQ(BrowserSession::launch(options, error), nullptr);
    EXPECT_NE(error.find(c.error_part), std::string::npos) << c.program << ": " << error;
  }
}

// Actions that need no browser, and the checks every action goes through.
class FakeClock : public Clock {
 public:
  // now() is fixed, and sleep_for only adds up the requested seconds, so wait never blocks and the
  // test can read how long it asked for.
  time_point now() const override { return {}; }
  void sleep_for(std::chrono::duration<double> duration) override { slept += duration.count(); }
  double slept = 0;
};

TEST(ControllerTest, ChecksParametersAndRunsRegisteredActions) {
  auto clock = std::make_shared<FakeClock>();
  Controller controller({.clock = clock});
  // The schema requires a string "prefix" and allows an integer "times". The handler throws on
  // "boom" to show that exceptions come back as an action error, and otherwise appends person_id
  // from the task data.
  ASSERT_TRUE(controller.register_action(
      {"whoami", "Tells the task's person",
       {{"type", "object"},
        {"properties", {{"prefix", {{"type", "string"}}}, {"times", {{"type", "integer"}}}}},
        {"required", {"prefix"}}},
       [](const json& p, ActionContext& c) {
         if (p["prefix"] == "boom") throw std::runtime_error("exploded");
         return ActionResult::text(p["prefix"].get<std::string>() + c.task_data.value("person_id", ""));
       },
       false}));
  // There is no browser, so browser actions such as click_element must fail with "needs the
  // browser" instead of running.
  ActionContext context{nullptr, {{"person_id", "p-7"}}};
  struct Case {
    std::string action;
    json params;
    std::string content;
    std::string error_part;
  } cases[] = {
      {"whoami", {{"prefix", "id: "}}, "id: p-7", ""},
      {"whoami", {{"prefix", "x"}, {"times", "3"}}, "xp-7", ""},  // quoted number accepted
      {"whoami", json::object(), "", "needs the parameter \"prefix\""},
      {"whoami", {{"prefix", 5}}, "", "must be of type string"},
      {"whoami", {{"prefix", "x"}, {"times", "many"}}, "", "must be of type integer"},
      {"whoami", {{"prefix", "boom"}}, "", "Action whoami failed: exploded"},
      {"fly", json::object(), "", "Unknown action \"fly\""},
      {"click_element", {{"index", 1}}, "", "needs the browser"},
      {"done", {{"text", "all good"}}, "all good", ""},
  };
  for (const auto& c : cases) {
    ActionResult result = controller.act(c.action, c.params, context);
    EXPECT_EQ(result.extracted_content, c.content) << c.action << " " << c.params.dump();
    if (c.error_part.empty()) {
      EXPECT_EQ(result.error, "") << c.action;
    } else {
      EXPECT_NE(result.error.find(c.error_part), std::string::npos) << result.error;
    }
  }
  ActionResult done = controller.act("done", {{"text", "gave up"}, {"success", false}}, context);
  EXPECT_TRUE(done.is_done);
  EXPECT_FALSE(done.success);
  // wait sleeps through the injected clock, so 500 requested seconds are recorded without
  // blocking.
  EXPECT_TRUE(controller.act("wait", {{"seconds", 500}}, context).ok());
  EXPECT_EQ(clock->slept, 30);  // capped
  // Built-in actions come first, with go_to_url at the front, and registered ones follow at the
  // end.
  json described = controller.describe_actions();
  EXPECT_EQ(described.back()["name"], "whoami");
  EXPECT_EQ(described[0]["name"], "go_to_url");
}

TEST(AgentHistoryTest, TextLeadsWithTheFinalResultThenOneLinePerStep) {
  AgentHistory history;
  // Step 1 runs one action. Step 2 has no actions, only a model error. Step 3 has a failed click
  // followed by done. Their token counts, 120 + 80 + 50, give the 250 in the header.
  history.add_step({0, "http://127.0.0.1/form", {{"input_text", {{"index", 3}, {"text", "Ada"}}}},
                    {ActionResult::text("Typed \"Ada\" into element 3")}, "", 120});
  history.add_step({0, "http://127.0.0.1/form", {}, {}, "model answer was not JSON", 80});
  history.add_step({0, "http://127.0.0.1/form",
                    {{"click_element", {{"index", 9}}}, {"done", {{"text", "Sent"}}}},
                    {ActionResult::failure("Element 9 is gone"), ActionResult{"Sent", "", true, true}},
                    "", 50});
  // The final result and success come from the done result in the last step, even though that step
  // also holds a failed action.
  EXPECT_EQ(history.final_result(), "Sent");
  EXPECT_TRUE(history.is_successful());
  // Step errors and action errors are gathered together in step order.
  EXPECT_EQ(history.errors(), (std::vector<std::string>{"model answer was not JSON", "Element 9 is gone"}));
  EXPECT_EQ(history.to_text(),
            "Sent\n\nSteps (3, 250 model tokens):\n"
            "1. http://127.0.0.1/form | input_text(index=3, text=\"Ada\") -> Typed \"Ada\" into element 3\n"
            "2. http://127.0.0.1/form | ERROR model answer was not JSON\n"
            "3. http://127.0.0.1/form | click_element(index=9) -> ERROR Element 9 is gone; "
            "done(text=\"Sent\") -> done");

  AgentHistory unfinished;
  // With no done step, to_text leads with the stop reason instead of a result. The expected prefix
  // is 42 characters plus the newline, hence 43.
  unfinished.set_stop_reason("step limit of 100 reached");
  EXPECT_FALSE(unfinished.is_done());
  EXPECT_EQ(unfinished.to_text().substr(0, 43), "No final result: step limit of 100 reached\n");
}

TEST(CdpMessageTest, LoneSurrogatesAreReplacedAndPairsKept) {
  // "a" and "d" hold a lone high and a lone low surrogate. "b" holds a valid pair. "c" is an
  // escaped backslash followed by plain text.
  json parsed = parse_cdp_message(R"({"a":"x\ud800y","b":"\ud83d\ude00","c":"\\ud800","d":"\udc00"})");
  ASSERT_TRUE(parsed.is_object());
  // The lone surrogate becomes the UTF-8 replacement character EF BF BD, and the letters around it
  // stay.
  EXPECT_EQ(parsed["a"], "x\xEF\xBF\xBDy");
  // A valid surrogate pair becomes one four-byte UTF-8 character.
  EXPECT_EQ(parsed["b"], "\xF0\x9F\x98\x80");
  EXPECT_EQ(parsed["c"], "\\ud800");  // an escaped backslash, not an escape
  EXPECT_EQ(parsed["d"], "\xEF\xBF\xBD");
  // Text that is not JSON gives a discarded value instead of throwing.
  EXPECT_TRUE(parse_cdp_message("not json").is_discarded());
}

}  // namespace
}  // namespace vantrel::browser
