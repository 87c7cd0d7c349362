// The browser node and its agent loop against a real, visible Chromium under Xvfb, a small site
// served here, the fake model service (a scripted "model" that reads the page it is shown) and
// the fake Orsivo service. Every browser is told to resolve no host but loopback.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "config/setup_config.hpp"
#include "llm/model_config.hpp"
#include "core/environment.hpp"
#include "nodes/browser/agent.hpp"
#include "nodes/browser_use_node.hpp"
#include "nodes/node_service.hpp"
#include "nodes/recent_requests.hpp"
#include "support/fake_model_server.hpp"
#include "support/fake_orsivo.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

// Tests the browser node end to end: a visible browser under Xvfb works through LocalSite, a
// scripted model answers from the page text it is sent, and a fake credential service supplies
// node and person credentials. BrowserNodeTest starts one display and one credential service per
// suite and points the environment and config at them. Each test gets a fresh site, model server
// and BrowserWatch, and TearDown expects no process of any recorded browser session to still be
// running. Scripted answers are JSON action lists built by answer(), and they use element_index to
// find element numbers in the page state. Further tests cover the credentials action, model
// choice, stop limits, token usage per provider and parsing of model answers.
const char* const kHostRule =
    "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1";
// The node reads its own credentials from this path; SetUp gives it a record holding only an
// Anthropic key.
const std::string kNodeCredentialsPath = std::string("/node-secure-credentials/node/") + kBrowserNodeId;

// The form posts first_name to /submit, and the iframe's input lets a test check that elements
// inside frames are listed.
const char* const kFormPage = R"HTML(<!doctype html>
<html><head><title>Sign up</title></head><body>
<form method="post" action="/submit">
  <input type="text" name="first_name" placeholder="First name">
  <button type="submit">Send</button>
</form>
<a href="/second">Second page</a>
<iframe src="/frame" width="400" height="100"></iframe>
</body></html>)HTML";

// The test site: a form, a second page, an iframe, and a thanks page whose button opens a tab.
class LocalSite {
 public:
  LocalSite() {
    // Returns a handler that serves fixed HTML, capturing the HTML by value so it outlives this
    // call.
    auto page = [](const std::string& html) {
      return [html](const httplib::Request&, httplib::Response& res) { res.set_content(html, "text/html"); };
    };
    server_.Get("/", page(kFormPage));
    server_.Get("/frame", page("<html><body><input name=\"frame_input\" placeholder=\"In frame\"></body></html>"));
    server_.Get("/second", page("<html><head><title>Second</title></head><body>The second page</body></html>"));
    // httplib runs handlers on its own threads while the test reads submissions, so each one is
    // recorded under the mutex.
    server_.Post("/submit", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string name = req.get_param_value("first_name");
      {
        std::lock_guard lock(mutex_);
        submissions_.push_back(name);
      }
      // The button opens /receipt in a new tab with window.open, which the agent must notice and
      // switch to.
      res.set_content("<html><head><title>Thanks</title></head><body>Thanks, " + name +
                          "<button id=\"receipt\" onclick=\"window.open('/receipt', '_blank')\">"
                          "Show receipt</button></body></html>",
                      "text/html");
    });
    server_.Get("/receipt", page("<html><head><title>Receipt</title></head><body>Receipt number R-4711</body></html>"));
    // Binding to any port on loopback picks a free port, which url() then builds addresses from.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The constructor waits until is_running, so the site accepts connections before any test uses
    // it.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() makes listen_after_bind return, which the join then waits for.
  ~LocalSite() {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Returns a copy taken under the lock.
  std::vector<std::string> submissions() {
    std::lock_guard lock(mutex_);
    return submissions_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> submissions_;
};

// Records every browser this process starts while it watches, so that the test can check
// afterwards that none of them, nor any of their helpers, is still running. (Other programs
// on the machine may run browsers of their own; only ours are the children of this process.)
class BrowserWatch {
 public:
  // thread_ is declared last, so the mutex, the set and running_ exist before the watcher thread
  // first reads them.
  BrowserWatch() : thread_([this] { watch(); }) {}
  ~BrowserWatch() { stop(); }
  void stop() {
    // exchange makes stop() run its body only once: the destructor's call after TearDown returns
    // at once.
    if (!running_.exchange(false)) return;
    thread_.join();
  }
  std::set<pid_t> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Live processes of the browsers' sessions (each browser starts a session of its own).
  std::vector<std::string> left_over() const {
    std::vector<std::string> found;
    const auto sessions = seen();
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      // Only numeric entries in /proc are processes.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      // The fields are read after the last ')' because the command name in parentheses may contain
      // spaces or ')'; for "1234 (chrome) S 1000 1234 1234" this gives state S, parent 1000, group
      // 1234 and session 1234.
      std::istringstream rest(line.substr(line.rfind(')') + 2));
      char state = 0;
      long parent = 0, group = 0, session = 0;
      rest >> state >> parent >> group >> session;
      if (state != 'Z' && state != 'X' && sessions.count(static_cast<pid_t>(session))) {
        found.push_back(name);
      }
    }
    return found;
  }

 private:
  void watch() {
    // Only direct children of this process are recorded, which leaves out browsers started by
    // other programs.
    const std::string me = std::to_string(getpid());
    while (running_) {
      for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // A process can exit between listing and reading, leaving its stat unreadable; such
        // entries are skipped.
        if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        char state = 0;
        std::string parent;
        // The parent is read as text, so it compares directly with this process's pid string.
        rest >> state >> parent;
        if (parent != me) continue;
        std::ifstream cmdline(entry.path() / "cmdline");
        std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        // A child whose command line holds --remote-debugging-pipe is taken to be a browser; the
        // arguments are NUL-separated, but the search over the whole text still finds the flag.
        if (text.find("--remote-debugging-pipe") != std::string::npos) {
          std::lock_guard lock(mutex_);
          seen_.insert(std::stoi(name));
        }
      }
      // Polls every 20 ms until stop() clears running_.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Mutable so that the const seen() can lock it.
  mutable std::mutex mutex_;
  std::set<pid_t> seen_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

// Everything the model was shown in one request (Anthropic's messages API).
std::string prompt_text(const test::RecordedRequest& request) {
  // Joins string contents and text blocks in message order; image blocks add nothing.
  std::string text;
  for (const auto& message : request.body.value("messages", json::array())) {
    const json& content = message["content"];
    if (content.is_string()) text += content.get<std::string>();
    // Content that is not an array is iterated as an empty array, so a string content is added
    // only once.
    for (const auto& block : content.is_array() ? content : json::array()) {
      if (block.value("type", "") == "text") text += block.value("text", "");
    }
  }
  return text;
}

bool has_image(const test::RecordedRequest& request) {
  for (const auto& message : request.body.value("messages", json::array())) {
    for (const auto& block : message["content"].is_array() ? message["content"] : json::array()) {
      if (block.value("type", "") == "image") return true;
    }
  }
  return false;
}

// The number of the element whose line in the page state contains `needle`.
std::optional<int> element_index(const std::string& prompt, const std::string& needle) {
  std::istringstream lines(prompt);
  std::string line;
  // Element lines in the page state start with a bracketed number and '<'; a line such as
  // [3]<input name="first_name"> gives 3, and the first matching line wins.
  static const std::regex numbered(R"(^\[(\d+)\]<)");
  while (std::getline(lines, line)) {
    std::smatch match;
    if (line.find(needle) != std::string::npos && std::regex_search(line, match, numbered)) {
      return std::stoi(match[1]);
    }
  }
  return std::nullopt;
}

// Wraps the action list in the object shape the agent parses, with a fixed next_goal.
test::ScriptedReply answer(const json& actions) {
  return test::ScriptedReply::answer(dump_json({{"next_goal", "scripted"}, {"actions", actions}}));
}

// The process-wide parts: one display for the suite, one fake Orsivo for the process (the
// node's shared credential client keeps the address it was made with), no model keys in the
// settings.
class BrowserNodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    // release() moves the display into the static raw pointer, which TearDownTestSuite deletes.
    xvfb_ = test::Xvfb::start(error).release();
    ASSERT_NE(xvfb_, nullptr) << error;
    // The credential service is never deleted, so it outlives every test in the process.
    orsivo_ = new test::FakeOrsivo();
    environment().set("VANTREL_ORSIVO_PUBLIC_URL", orsivo_->base_url());
    environment().set("ORSIVO_TOKEN", "orsivo-test-token");
    // PERSON_ID is unset so that tasks use their own person; CredentialsActionAnswers shows that a
    // set PERSON_ID would win.
    environment().unset("PERSON_ID");
    environment().unset(browser::kBrowserPathVariable);
    // Emptying the config's model keys leaves the service's node record as the only source of
    // model credentials.
    for (const char* key : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "ANTHROPIC_API_KEY", "OPENAI_API_KEY"}) {
      get_config().set(key, "");
    }
    get_config().set("ORSIVO_BASE_URL", orsivo_->base_url());
    // Loads the node's shared parts with the addresses above.
    ASSERT_EQ(browser_node_shared().orsivo_service->base_url(), orsivo_->base_url());
  }

  // The display is a child process, which other tests would count as left behind.
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }

  // Each test aims the display and the Anthropic base URL at this test's processes and resets the
  // node record to an Anthropic key, which selects the direct Anthropic API.
  void SetUp() override {
    environment().set("DISPLAY", xvfb_->display());
    environment().set("ANTHROPIC_BASE_URL", model_.url());
    orsivo_->reply_json("GET", kNodeCredentialsPath, {{"anthropic_key", "anthropic-test-key"}});
  }

  // The watch is stopped first, so no pid is added while left_over() checks the sessions.
  void TearDown() override {
    watch_.stop();
    EXPECT_EQ(watch_.left_over(), std::vector<std::string>{});
  }

  // Every node gets the loopback-only host rule as an extra browser argument; the person is
  // optional.
  BrowserUseNode node(std::optional<std::string> person = std::nullopt) {
    return BrowserUseNode(std::move(person), {{kHostRule}});
  }

  static test::Xvfb* xvfb_;
  static test::FakeOrsivo* orsivo_;
  BrowserWatch watch_;
  LocalSite site_;
  test::FakeModelServer model_;
};

test::Xvfb* BrowserNodeTest::xvfb_ = nullptr;
test::FakeOrsivo* BrowserNodeTest::orsivo_ = nullptr;

// Navigate, type, submit, follow the tab the page opens, extract, done; with one unusable
// answer on the way. Run through the node service, as the local API does.
TEST_F(BrowserNodeTest, TaskFillsTheFormFollowsTheNewTabAndReportsTheResult) {
  // The responder runs on the model server's thread, so the step counter is atomic and the prompt
  // list is guarded by a mutex.
  std::atomic<int> step{0};
  std::mutex mutex;
  std::vector<std::string> prompts;
  model_.set_responder([&](const test::RecordedRequest& request) -> std::optional<test::ScriptedReply> {
    const std::string prompt = prompt_text(request);
    {
      std::lock_guard lock(mutex);
      prompts.push_back(prompt);
    }
    // The script expects one model request per agent step, so step k answers step k.
    switch (++step) {
      case 1:
        // An answer that is not JSON counts as a failed step, and the next prompt must report it
        // (checked below).
        return test::ScriptedReply::answer("I will open the site first.");  // not JSON
      case 2:
        return answer({{{"go_to_url", {{"url", site_.url()}}}}});
      case 3: {
        auto name = element_index(prompt, "name=\"first_name\"");
        auto send = element_index(prompt, "> Send");
        // An empty object has no actions list, so a missing element shows up as a failed step.
        if (!name || !send) return test::ScriptedReply::answer("{}");
        // Typing and the click in one answer; the click moves the page.
        return answer({{{"input_text", {{"index", *name}, {"text", "Ada Lovelace"}}}},
                       {{"click_element", {{"index", *send}}}}});
      }
      // After the submit click, the thanks page with its receipt button is what this step sees.
      case 4: {
        auto receipt = element_index(prompt, "Show receipt");
        if (!receipt) return test::ScriptedReply::answer("{}");
        return answer({{{"click_element", {{"index", *receipt}}}}});
      }
      case 5:
        // extract_content puts the page text, including the receipt number, into the next prompt.
        return answer({{{"extract_content", json::object()}}});
      default: {
        std::smatch match;
        static const std::regex number(R"(Receipt number (R-\d+))");
        // Reads the receipt number from the prompt, and "none" when it is absent, which the result
        // check would then reject.
        const std::string found = std::regex_search(prompt, match, number) ? match[1].str() : "none";
        return answer({{{"done", {{"text", "Submitted; receipt " + found}, {"success", true}}}}});
      }
    }
  });

  RecentRequests ring;
  NodeRunners runners;
  // The service passes the task and person, and the runner builds a new node for each call.
  runners.browser = [this](const std::string& task, const std::optional<std::string>& person) {
    return node(person).run_browser_task(task);
  };
  NodeService service(ring, nullptr, runners);
  test::LogCapture logs("browser_use_node");
  // The last argument is the person id given to the runner.
  json result = service.use_node(NodeService::BROWSER_NODE_ID,
                                 "Sign up as Ada Lovelace and tell me the receipt number", "p-1");

  ASSERT_EQ(result["status"], "success") << result.dump(2);
  const std::string text = result["result"].get<std::string>();
  EXPECT_EQ(site_.submissions(), std::vector<std::string>{"Ada Lovelace"});
  // The first line of the result text is the done text, and the step summary follows it.
  EXPECT_EQ(text.substr(0, text.find('\n')), "Submitted; receipt R-4711") << text;
  // Six steps at two tokens per request from the fake server give 12 tokens.
  EXPECT_NE(text.find("Steps (6, 12 model tokens):"), std::string::npos) << text;
  // The failed first step is listed at about:blank with its error.
  EXPECT_NE(text.find("1. about:blank | ERROR the answer is not valid JSON"), std::string::npos) << text;
  EXPECT_EQ(ring.snapshot()[0]["prompt"], "Sign up as Ada Lovelace and tell me the receipt number");

  ASSERT_EQ(prompts.size(), 6u);
  // The second prompt tells the model why its previous answer was refused.
  EXPECT_NE(prompts[1].find("Your last answer could not be used: the answer is not valid JSON"), std::string::npos);
  // The third prompt, after navigating, lists the input inside the iframe.
  EXPECT_NE(prompts[2].find("name=\"frame_input\""), std::string::npos) << "frame elements listed";
  // The fifth prompt, after the receipt click, reports the new tab and the switch to it.
  EXPECT_NE(prompts[4].find("The page opened a new tab (" + site_.url("/receipt") + "); switched to it (tab 1)."),
            std::string::npos) << prompts[4];
  // The tab list marks the tab the agent switched to as active.
  EXPECT_NE(prompts[4].find("[1] Receipt (" + site_.url("/receipt") + ") *active*"), std::string::npos) << prompts[4];
  // Earlier steps come as one line each; only the current screenshot is sent.
  EXPECT_NE(prompts[5].find("Earlier steps:\n1. about:blank"), std::string::npos) << prompts[5];
  for (const auto& request : model_.requests()) {
    EXPECT_TRUE(has_image(request));
    // Every request carries a screenshot, the node's default model and the key from the node
    // record.
    EXPECT_EQ(request.body["model"], "claude-3-5-sonnet-20241022");
    EXPECT_EQ(request.header("x-api-key"), "anthropic-test-key");
  }
  const std::string log = logs.text();
  for (const char* line :
       {"🎯 [BrowserUseNode] Starting browser task", "✅ [BrowserUseNode] Orsivo credentials received",
        "🚀 [BrowserUseNode] Using Anthropic Direct API (Priority 2)",
        "🔧 [BrowserUseNode] Creating browser agent...", "✅ [BrowserUseNode] Browser agent completed",
        "✅ [BrowserUseNode] Browser task completed"}) {
    // The log must hold each milestone line of the node's run.
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

// Two tasks at once for two persons: each one's credentials action asks for its own person,
// and the credentials reach the model but not the history.
TEST_F(BrowserNodeTest, ConcurrentTasksEachFetchTheirOwnPersonsCredentials) {
  // Each person has a distinct record, so a prompt reveals which person's credentials reached it.
  orsivo_->reply_json("GET", "/plugin-secure-credentials/person/p-1",
                      {{"atlassian_email", "ada@one.example"}, {"atlassian_password", "first-secret"}});
  orsivo_->reply_json("GET", "/plugin-secure-credentials/person/p-2",
                      {{"atlassian_email", "bob@two.example"}, {"atlassian_password", "second-secret"}});
  model_.set_responder([&](const test::RecordedRequest& request) -> std::optional<test::ScriptedReply> {
    const std::string prompt = prompt_text(request);
    // Before any credentials appear, one answer fetches them and then navigates; the fetched
    // values show up in later prompts.
    if (prompt.find("Credentials you fetched") == std::string::npos) {
      return answer({{{"get_plugin_secure_credentials", {{"node_plugin_name", "Atlassian"}}}},
                     {{"go_to_url", {{"url", site_.url()}}}}});
    }
    // Both records present, or neither, gives "mixed up", which fails the checks below.
    const bool first = prompt.find("\"atlassian_password\": \"first-secret\"") != std::string::npos;
    const bool second = prompt.find("\"atlassian_password\": \"second-secret\"") != std::string::npos;
    // The model types the password into the form, then finishes.
    const int field = element_index(prompt, "name=\"first_name\"").value_or(-1);
    return answer({{{"input_text", {{"index", field}, {"text", first ? "first-secret" : "second-secret"}}}},
                   {{"done", {{"text", first == second ? "mixed up" : first ? "person one" : "person two"}}}}});
  });

  auto run = [this](std::string person) {
    // std::launch::async puts each task on its own thread so both run at once, and each builds its
    // own node.
    return std::async(std::launch::async, [this, person] { return node(person).run_browser_task("Log in"); });
  };
  auto one = run("p-1");
  auto two = run("p-2");
  const NodeResult first = one.get();
  const NodeResult second = two.get();
  // A successful run returns an object value.
  ASSERT_TRUE(first.value.is_object()) << first.value.dump();
  ASSERT_TRUE(second.value.is_object()) << second.value.dump();
  EXPECT_EQ(first.value["final_result"], "person one") << first.text_form;
  EXPECT_EQ(second.value["final_result"], "person two") << second.text_form;
  // The secrets must appear in neither form of either result; typed text is shown as ***.
  for (const auto* result : {&first, &second}) {
    for (const char* secret : {"first-secret", "second-secret", "ada@one.example", "bob@two.example"}) {
      EXPECT_EQ(result->text_form.find(secret), std::string::npos) << result->text_form;
      EXPECT_EQ(result->value.dump().find(secret), std::string::npos);
    }
    EXPECT_NE(result->text_form.find("text=\"***\") -> Typed \"***\""), std::string::npos) << result->text_form;
  }
  // A multiset keeps duplicate requests, so each person's record must be fetched exactly once.
  std::multiset<std::string> asked;
  for (const auto& request : orsivo_->requests()) {
    if (request.path.rfind("/plugin-secure-credentials/", 0) == 0) asked.insert(request.path);
  }
  EXPECT_EQ(asked, (std::multiset<std::string>{"/plugin-secure-credentials/person/p-1",
                                               "/plugin-secure-credentials/person/p-2"}));
}

// The credentials action's answers, without a browser.
TEST_F(BrowserNodeTest, CredentialsActionAnswers) {
  orsivo_->reply_json("GET", "/plugin-secure-credentials/person/p-9",
                      {{"atlassian_email", "e@x.example"}, {"atlassian_password", "pw-9"}, {"zapier_api_key", "zk"}});
  orsivo_->reply_json("GET", "/plugin-secure-credentials/person/empty", json::object());
  // A record that is an array instead of an object yields an error text.
  orsivo_->reply_json("GET", "/plugin-secure-credentials/person/listed", json::array({1}));
  const auto& controller = *browser_node_shared().controller;
  // Plugin names match without regard to case but not with a leading space; only keys that start
  // with the plugin's name are returned, a missing key comes back as null, and a missing, empty or
  // 404 record gives "No credentials found".
  struct Case {
    std::string person;
    std::string plugin;
    std::string expected;
  } cases[] = {
      {"p-9", "ATLassian", R"({"atlassian_email": "e@x.example", "atlassian_password": "pw-9"})"},
      {"p-9", "zapier", R"({"zapier_api_key": "zk"})"},
      {"p-9", "telegram", R"({"telegram_chat_id": null})"},
      {"p-9", " zapier", "This plugin is not supported"},
      {"empty", "zapier", "No credentials found"},
      {"unknown", "zapier", "No credentials found"},  // 404 from the service
      {"", "zapier", "No credentials found"},
      {"listed", "zapier", "Error getting credentials: the credentials record is not an object"},
  };
  for (const auto& c : cases) {
    // The person reaches the action through the context's map.
    browser::ActionContext context{nullptr, {{"person_id", c.person}}};
    auto result = controller.act("get_plugin_secure_credentials", {{"node_plugin_name", c.plugin}}, context);
    EXPECT_EQ(result.extracted_content, c.expected) << c.person << "/" << c.plugin;
    // Every outcome, error texts included, is an ok result whose text is meant for the model.
    EXPECT_TRUE(result.ok());
  }
  // PERSON_ID, set at sign-in, wins over the task's person.
  environment().set("PERSON_ID", "p-9");
  // On its own, the empty person would give "No credentials found"; PERSON_ID set to p-9 returns
  // that person's zapier key instead.
  browser::ActionContext context{nullptr, {{"person_id", "empty"}}};
  EXPECT_EQ(controller.act("get_plugin_secure_credentials", {{"node_plugin_name", "zapier"}}, context)
                .extracted_content,
            R"({"zapier_api_key": "zk"})");
  environment().unset("PERSON_ID");
  // The credentials action is the last one the shared controller registers.
  EXPECT_EQ(browser_node_shared().controller->action_names().back(), "get_plugin_secure_credentials");
}

// Which model the node picks from the credentials, and that it fails without one before any
// browser starts. The browser setting names a program that records being started.
TEST_F(BrowserNodeTest, ModelChoiceAndNoCredentialsFailure) {
  test::TempDir dir;
  const fs::path marker = dir / "started";
  // The script marks that it was started, then exits 1, so a run that reaches the browser still
  // fails.
  const fs::path fake_browser = dir.write("fake-browser", "#!/bin/sh\ntouch '" + marker.string() + "'\nexit 1\n");
  fs::permissions(fake_browser, fs::perms::owner_all);
  environment().set(browser::kBrowserPathVariable, fake_browser.string());
  // Clearing the AWS variables lets the final checks see only what the node exported from the
  // record.
  for (const char* name : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_REGION", "AWS_DEFAULT_REGION"}) {
    environment().unset(name);
  }
  // A key id with a non-empty secret selects Bedrock, an empty secret falls back to the Anthropic
  // key, an OpenAI key alone selects OpenAI, and no record fails before any browser starts.
  struct Case {
    json record;  // null: the service answers 404
    std::string config_secret;
    std::string log_line;
    bool starts_browser;
  } cases[] = {
      {{{"aws_access_key_id", "AKIDTEST"}, {"aws_secret_access_key", "aws-secret"}, {"aws_region", "eu-west-1"},
        {"anthropic_key", "ak"}},
       "", "Using AWS Bedrock Claude (Priority 1)", true},
      {{{"aws_access_key_id", "AKIDTEST"}, {"aws_secret_access_key", ""}, {"anthropic_key", "ak"}},
       "", "Using Anthropic Direct API (Priority 2)", true},
      {{{"openai_key", "ok"}}, "", "Using OpenAI API", true},
      {nullptr, "", "❌ [BrowserUseNode] No valid AI credentials found in node or config", false},
  };
  for (const auto& c : cases) {
    if (c.record.is_null()) {
      orsivo_->reply("GET", kNodeCredentialsPath, {404, R"({"detail":"Not found"})"});
    } else {
      orsivo_->reply_json("GET", kNodeCredentialsPath, c.record);
    }
    // The marker is removed on every pass, so exists() reflects this case alone.
    fs::remove(marker);
    test::LogCapture logs("browser_use_node");
    NodeResult result = node().run_browser_task("anything");
    ASSERT_TRUE(result.value.is_string());
    const std::string text = result.value.get<std::string>();
    // Every case fails: the first three because the script exits, the last for lack of
    // credentials.
    EXPECT_EQ(text.rfind("Browser task failed: ", 0), 0u) << text;
    EXPECT_NE(logs.text().find(c.log_line), std::string::npos) << logs.text();
    EXPECT_EQ(fs::exists(marker), c.starts_browser) << c.log_line;
    if (!c.starts_browser) {
      EXPECT_EQ(text, "Browser task failed: No valid AI credentials found in node or config");
      EXPECT_NE(logs.text().find("No node credentials received from Orsivo"), std::string::npos);
    }
  }
  // The primary node's tool reaches the same node (still without credentials here).
  llm::Tool tool = make_browser_use_tool();
  EXPECT_EQ(tool.name, "browser_use");
  EXPECT_EQ(tool.parameters_schema()["required"], json::array({"task"}));
  // A failed task still comes back as an ok tool output carrying the failure text, so a calling
  // agent receives it as an observation.
  llm::ToolOutput output = tool.call({{"task", "look something up"}});
  EXPECT_TRUE(output.ok());
  EXPECT_EQ(output.text(), "Browser task failed: No valid AI credentials found in node or config");
  // The Bedrock case exported the record's AWS values, both region variables included, and they
  // remain set after the later cases.
  EXPECT_EQ(environment().get_or("AWS_ACCESS_KEY_ID", ""), "AKIDTEST");
  EXPECT_EQ(environment().get_or("AWS_SECRET_ACCESS_KEY", ""), "aws-secret");
  EXPECT_EQ(environment().get_or("AWS_DEFAULT_REGION", ""), "eu-west-1");
  EXPECT_EQ(environment().get_or("AWS_REGION", ""), "eu-west-1");
  // No case reached the model: the script fails before the agent sends any request.
  EXPECT_EQ(model_.request_count(), 0u);
  environment().unset(browser::kBrowserPathVariable);
}

// The run ends after three unusable answers in a row, and when the same action on the same
// page comes a third time.
TEST_F(BrowserNodeTest, AgentStopsAfterRepeatedFailuresAndLoops) {
  // No base URL is set, so the model follows the ANTHROPIC_BASE_URL that SetUp pointed at model_.
  auto model = [&]() {
    llm::ModelConfig config;
    config.provider = "anthropic";
    config.model = "scripted";
    config.api_key = "k";
    return llm::make_chat_model(config).model;
  };
  struct Case {
    std::vector<std::string> answers;
    std::string stop_reason;
    size_t steps;
  } cases[] = {
      {{"nothing", R"({"actions": [{"fly": {}}]})", "[]"},
       "3 failed steps in a row (last: \"actions\" must be a non-empty list)", 3},
      {{dump_json({{"actions", {{{"go_to_url", {{"url", site_.url("/second")}}}}}}})},
       "the same actions on the same page three times in a row", 4},
  };
  for (const auto& c : cases) {
    // Once the queued answers run out, the fallback repeats the last one.
    model_.set_fallback(test::ScriptedReply::answer(c.answers.back()));
    for (const auto& text : c.answers) model_.push_text(text);
    browser::AgentConfig config;
    config.task = "go nowhere";
    config.llm = model();
    // Unlike the node, this agent runs headless.
    config.profile.headless = true;
    config.browser.launch.extra_args = {kHostRule};
    config.max_steps = 10;
    browser::AgentRun run = browser::Agent(config).run();
    // Stopping at a limit is not an error, so the run is ok with no final result.
    EXPECT_TRUE(run.ok()) << run.error;
    EXPECT_EQ(run.history.stop_reason(), c.stop_reason);
    EXPECT_EQ(run.history.steps().size(), c.steps);
    EXPECT_FALSE(run.history.is_done());
    // The history text opens with the stop reason.
    EXPECT_EQ(run.history.to_text().rfind("No final result: " + c.stop_reason, 0), 0u);
  }
}

// The run's token count comes from what each provider reports for a call.
TEST(BrowserAgentTokensTest, EveryProviderReportsItsTokenUsage) {
  test::FakeModelServer server;
  server.set_aws_credentials("AKIDTOKENS", "token-secret", "us-east-1");
  // Any answer will do; only the usage figures are checked.
  server.set_fallback(test::ScriptedReply::answer("{}"));
  for (const char* provider : {"openai", "anthropic", "bedrock"}) {
    llm::ModelConfig config;
    config.provider = provider;
    config.model = "m";
    config.api_key = "k";
    config.base_url = std::string(provider) == "openai" ? server.openai_base_url() : server.url();
    // The AWS fields are used only by Bedrock.
    config.aws_access_key_id = "AKIDTOKENS";
    config.aws_secret_access_key = "token-secret";
    config.aws_region = "us-east-1";
    auto made = llm::make_chat_model(config);
    ASSERT_TRUE(made.ok()) << made.error;
    llm::ChatResult result = made.model->generate({{llm::Message::human("hi")}});
    ASSERT_TRUE(result.ok) << provider << ": " << result.error.message;
    EXPECT_EQ(result.usage.input_tokens, 1) << provider;
    // input_tokens is 1 but total() is 2, so the output tokens must be counted too.
    EXPECT_EQ(result.usage.total(), 2) << provider;
  }
}

TEST(BrowserAgentAnswerTest, ParsesActionListsAndRefusesOtherAnswers) {
  // Accepted answers are an object with actions, a bare array, a fenced block, or JSON embedded in
  // prose; an action's value may be null, and each action object must have exactly one member.
  struct Case {
    std::string text;
    std::vector<std::string> names;
    std::string error_part;
  } cases[] = {
      {R"({"actions": [{"go_to_url": {"url": "x"}}, {"done": {"text": "t"}}]})", {"go_to_url", "done"}, ""},
      {"Sure:\n```json\n{\"actions\": [{\"scroll_down\": null}]}\n```", {"scroll_down"}, ""},
      {R"([{"wait": {}}])", {"wait"}, ""},
      {"Thinking... {\"actions\": [{\"go_back\": {}}]} hope that helps", {"go_back"}, ""},
      {"no json here", {}, "not valid JSON"},
      {R"({"thought": "hmm"})", {}, "no \"actions\" list"},
      {R"({"actions": []})", {}, "non-empty list"},
      {R"({"actions": [{"a": {}, "b": {}}]})", {}, "one member"},
  };
  for (const auto& c : cases) {
    browser::ParsedAnswer parsed = browser::parse_model_answer(c.text);
    std::vector<std::string> names;
    for (const auto& action : parsed.actions) names.push_back(action.name);
    EXPECT_EQ(names, c.names) << c.text;
    // An empty error_part means the answer must parse with an empty error.
    if (c.error_part.empty()) {
      EXPECT_EQ(parsed.error, "") << c.text;
    } else {
      EXPECT_NE(parsed.error.find(c.error_part), std::string::npos) << parsed.error;
    }
  }
}

}  // namespace
}  // namespace vantrel
