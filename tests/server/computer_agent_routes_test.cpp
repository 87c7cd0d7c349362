// The computer-agent routes over real HTTP with a signed-in session, on a scratch drive, with
// stand-in recorder and `python` programs and the real converter.
#include <gtest/gtest.h>
#include <httplib.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "core/environment.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "server/login.hpp"
#include "server/routes_auth.hpp"
#include "server/routes_computer_agent.hpp"
#include "server/user_table.hpp"
#include "server/web_app.hpp"
#include "support/fake_auth_service.hpp"
#include "support/fake_clock.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 2025-04-11 12:00:00 UTC: the same calendar day in every time zone within 11 hours of UTC.
constexpr long long kNow = 1744372800;
// Every variable a test here sets; SavedEnvironment restores each of them.
const char* const kSavedVariables[] = {"USERNAME", "ORSIVO_TOKEN", "PERSON_ID", "PATH",
                                       "VANTREL_AUTH_SERVICE_URL", "VANTREL_ORSIVO_PUBLIC_URL"};

// Puts the variables a test may change back as they were.
class SavedEnvironment {
 public:
  SavedEnvironment() {
    // Keeps each value, or nullopt when the variable was unset.
    for (const char* name : kSavedVariables) saved_.emplace_back(name, environment().get(name));
  }
  // Sets each saved value back, or unsets a variable that was absent, so PATH changes do not reach
  // later tests.
  ~SavedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) environment().set(name, *value);
      else environment().unset(name);
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Prefixes a shell shebang and makes the file executable, so the routes can start it as a program.
fs::path write_program(const test::TempDir& dir, const std::string& name, const std::string& body) {
  fs::path path = dir.write(name, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return path;
}

// Waits for a file a child process writes; children get far more time than they need.
bool appears(const fs::path& path) {
  // Polls up to 1000 times at 10 ms, which is about ten seconds before giving up.
  for (int i = 0; i < 1000 && !fs::exists(path); ++i) std::this_thread::sleep_for(10ms);
  return fs::exists(path);
}

// Each test gets its own server on a loopback port with the login and computer-agent routes, a
// scratch working directory, a bin directory for programs, a fixed clock and a signed-in session
// cookie.
class ComputerAgentRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both URLs point at the auth service so that sign_in's POST to /login succeeds.
    environment().set("VANTREL_AUTH_SERVICE_URL", fake_.base_url());
    environment().set("VANTREL_ORSIVO_PUBLIC_URL", fake_.base_url());
    WebSettings settings;
    settings.resource_dir = VANTREL_SOURCE_RESOURCES;
    app_ = std::make_unique<WebApp>(settings);
    auto login = std::make_shared<LoginLayer>(*app_, std::make_shared<UserTable>("admin"));
    register_auth_routes(*app_, login);
    ComputerAgentOptions options;
    // The routes work relative to this directory; their drive is work_/vdrive.
    options.working_directory = work_.path();
    options.recorder = bin_ / "recorder";
    options.converter = test::built_program("tidewright-converter");
    // The routes read time from this shared clock, so skill identifiers and dates follow kNow and
    // clock_->advance.
    options.clock = clock_;
    register_computer_agent_routes(*app_, login, options);
    // Copies "app" logger output as "level:name:message" into log_, where the trigger test looks
    // for the executing line.
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    sink_->set_pattern("%l:%n:%v");
    get_logger("app")->sinks().push_back(sink_);
    std::string error;
    // Binds any free port and returns it; on failure it returns a non-positive value and fills
    // error.
    port_ = app_->server().bind_any("127.0.0.1", error);
    ASSERT_GT(port_, 0) << error;
    // serve blocks, so it runs on its own thread until TearDown stops it.
    thread_ = std::thread([this] { app_->server().serve(); });
    // Has to come after the server thread starts, because signing in goes over HTTP.
    sign_in();
  }
  void TearDown() override {
    // Stops the server before joining, or the join would wait on serve forever.
    if (app_) app_->server().stop();
    if (thread_.joinable()) thread_.join();
    auto& sinks = get_logger("app")->sinks();
    // The logger is global but log_ dies with the fixture, so its sink must be removed.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(5);
    // The record route answers only after its child programs end, hence the long read timeout.
    c.set_read_timeout(60);
    return c;
  }
  httplib::Headers headers() const { return {{"Cookie", "session=" + cookie_}}; }

  void sign_in() {
    auto res = client().Post("/login", httplib::Params{{"username", "alice"}, {"access_code", "code"}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 302);
    std::string line = res->get_header_value("Set-Cookie");
    // Takes the text between the first '=' and the first ';', so "session=abc; Path=/" gives
    // "abc".
    cookie_ = line.substr(line.find('=') + 1, line.find(';') - line.find('=') - 1);
  }

  struct Answer {
    int status = 0;
    json body;
  };
  Answer answer(const httplib::Result& res) const {
    EXPECT_TRUE(res);
    // A failed connection has already been reported by EXPECT_TRUE; it yields status 0 and a null
    // body.
    if (!res) return {};
    // Lenient parsing keeps a non-JSON error page from throwing inside the test.
    return {res->status, parse_json_or_discarded(res->body)};
  }
  Answer get(const std::string& path) { return answer(client().Get(path, headers())); }
  Answer post(const std::string& path, const json& body = nullptr) {
    // A null body sends an empty POST, as record and trigger need no body.
    if (body.is_null()) return answer(client().Post(path, headers(), "", "application/json"));
    return answer(client().Post(path, headers(), body.dump(), "application/json"));
  }
  static json error(const std::string& message) { return {{"status", "error"}, {"message", message}}; }

  fs::path drive() const { return work_ / "vdrive"; }
  std::vector<std::string> skill_files() const {
    std::vector<std::string> names;
    // An absent skills folder gives an empty list rather than an error.
    if (fs::is_directory(drive() / "skills"))
      for (const auto& entry : fs::directory_iterator(drive() / "skills")) names.push_back(entry.path().filename());
    return names;
  }
  // A fake `python` first on the PATH that notes its working directory and arguments.
  fs::path install_python(const std::string& exit_status = "0") {
    fs::path marker = bin_ / "python-ran";
    // Writes "$PWD $*" to the marker, so a test can see where python ran and with which script.
    write_program(bin_, "python", "echo \"$PWD $*\" > '" + marker.string() + "'\nexit " + exit_status + "\n");
    // Puts bin_ first on PATH; saved_ restores PATH after the test.
    environment().set("PATH", bin_.path().string() + ":" + environment().get_or("PATH", "/usr/bin:/bin"));
    return marker;
  }

  // Declared first, so it is destroyed last and restores the environment after the server has
  // stopped.
  SavedEnvironment saved_;
  test::FakeAuthService fake_;
  test::TempDir work_, bin_;
  std::shared_ptr<test::FakeClock> clock_ =
      std::make_shared<test::FakeClock>(std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
  std::unique_ptr<WebApp> app_;
  int port_ = -1;
  std::thread thread_;
  std::string cookie_;
  std::ostringstream log_;
  spdlog::sink_ptr sink_;
};

TEST_F(ComputerAgentRoutes, EveryRouteSendsAVisitorWithoutSignInToLogin) {
  const fs::path ran = bin_ / "recorder-ran";
  write_program(bin_, "recorder", "touch '" + ran.string() + "'\n");
  // With no cookie every route must redirect; these requests also send no Cookie header at all.
  cookie_.clear();
  httplib::Client c = client();
  std::vector<httplib::Result> answers;
  answers.push_back(c.Post("/api/computer_agent/record"));
  answers.push_back(c.Get("/api/computer_agent/skills"));
  answers.push_back(c.Post("/api/computer_agent/save_skill", R"({"name":"a","script_file":"a.py"})", "application/json"));
  answers.push_back(c.Post("/api/computer_agent/trigger/skill_1"));
  for (const auto& res : answers) {
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 302);
    EXPECT_EQ(res->get_header_value("Location"), "/login");
  }
  // The recorder never ran and the drive was never made, so the sign-in check comes before any
  // work.
  EXPECT_FALSE(fs::exists(ran));
  EXPECT_FALSE(fs::exists(drive()));
}

TEST_F(ComputerAgentRoutes, ListCreatesTheFolderSortsByDateAndNamesByFile) {
  Answer empty = get("/api/computer_agent/skills");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, json({{"status", "success"}, {"skills", json::array()}}));
  // Even an empty listing creates the skills folder.
  EXPECT_TRUE(fs::is_directory(drive() / "skills"));

  work_.write("vdrive/skills/skill_1.json", R"({"name": "older", "date_created": "2025-04-10", "extra": [1]})");
  work_.write("vdrive/skills/skill_2.json", R"({"name": "undated", "id": "stale"})");
  // The identifier is the file name with one ".json" removed, so this skill is listed as "a".
  work_.write("vdrive/skills/a.json.json", R"({"name": "newest", "date_created": "2025-04-11"})");
  // Files not ending in .json are skipped.
  work_.write("vdrive/skills/notes.txt", "not a skill");

  Answer list = get("/api/computer_agent/skills");
  EXPECT_EQ(list.status, 200);
  // Newest date first and undated last; each id comes from the file name and replaces the stale
  // "id" skill_2 carries.
  EXPECT_EQ(list.body, json::parse(R"({"status": "success", "skills": [
      {"name": "newest", "date_created": "2025-04-11", "id": "a"},
      {"name": "older", "date_created": "2025-04-10", "extra": [1], "id": "skill_1"},
      {"name": "undated", "id": "skill_2"}]})"));

  work_.write("vdrive/skills/broken.json", "{not json");
  Answer broken = get("/api/computer_agent/skills");
  EXPECT_EQ(broken.status, 500);
  // One unreadable file fails the whole listing with 500 and names that file.
  EXPECT_EQ(broken.body.value("message", ""), "Error getting skills: broken.json is not valid JSON");
}

TEST_F(ComputerAgentRoutes, SaveRefusesBeforeMovingAnything) {
  const json missing = error("Missing required skill information");
  const json invalid = error("Invalid script file name");
  struct Case {
    json body;
    json expected;
  };
  // A body that is not an object, or lacks name or script_file, is missing; a script name with a
  // separator, an absolute path, "." or "..", empty or not a string is invalid.
  const Case refused[] = {
      {json::object(), missing},
      {{{"name", "x"}}, missing},
      {{{"script_file", "x.py"}}, missing},
      {json::array({"name", "script_file"}), missing},
      {{{"name", "x"}, {"script_file", "../escaped.py"}}, invalid},
      {{{"name", "x"}, {"script_file", "sub/x.py"}}, invalid},
      {{{"name", "x"}, {"script_file", "/tmp/x.py"}}, invalid},
      {{{"name", "x"}, {"script_file", ".."}}, invalid},
      {{{"name", "x"}, {"script_file", "."}}, invalid},
      {{{"name", "x"}, {"script_file", ""}}, invalid},
      {{{"name", "x"}, {"script_file", 5}}, invalid},
  };
  work_.write("vdrive/action_script.py", "# pending\n");
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body.dump());
    Answer res = post("/api/computer_agent/save_skill", c.body);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, c.expected);
  }
  EXPECT_EQ(work_.read("vdrive/action_script.py"), "# pending\n");
  EXPECT_FALSE(fs::exists(work_ / "escaped.py"));
  EXPECT_TRUE(skill_files().empty());

  fs::remove(drive() / "action_script.py");
  // A valid request is still refused with 400 when there is no pending script to move.
  Answer none = post("/api/computer_agent/save_skill", {{"name", "x"}, {"script_file", "x.py"}});
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, error("Action script file not found"));
  EXPECT_TRUE(skill_files().empty());

  // A body that is not JSON gets 500 rather than 400.
  Answer not_json = answer(client().Post("/api/computer_agent/save_skill", headers(), "{", "application/json"));
  EXPECT_EQ(not_json.status, 500);
  EXPECT_EQ(not_json.body.value("message", "").rfind("Error saving skill: ", 0), 0u);
}

TEST_F(ComputerAgentRoutes, SaveMovesThePendingScriptAndWritesMetadata) {
  work_.write("vdrive/action_script.py", "# first\n");
  work_.write("vdrive/mine.py", "# replaced\n");
  Answer saved = post("/api/computer_agent/save_skill", {{"name", "Café ☕"}, {"script_file", "mine.py"}});
  // The identifier is "skill_" followed by the clock's seconds.
  const std::string id = "skill_" + std::to_string(kNow);
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.body, json({{"status", "success"}, {"message", "Skill saved successfully"}, {"skill_id", id}}));
  EXPECT_FALSE(fs::exists(drive() / "action_script.py"));
  // The pending script replaced the existing mine.py.
  EXPECT_EQ(work_.read("vdrive/mine.py"), "# first\n");
  EXPECT_EQ(work_.read("vdrive/skills/" + id + ".json"),
            "{\n  \"name\": \"Caf\\u00e9 \\u2615\",\n  \"description\": \"\",\n  \"date_created\": \"2025-04-11\",\n"
            "  \"script_file\": \"mine.py\"\n}");

  // A second save in the same second takes the same identifier and replaces the metadata.
  clock_->advance(0.5s);
  work_.write("vdrive/action_script.py", "# second\n");
  Answer again = post("/api/computer_agent/save_skill", {{"name", "second"},
                                                         {"script_file", "other.py"},
                                                         {"description", "d"},
                                                         {"date_created", "2024-01-02"}});
  EXPECT_EQ(again.body.value("skill_id", ""), id);
  EXPECT_EQ(skill_files(), std::vector<std::string>{id + ".json"});
  // A description and date_created given in the request are stored instead of the defaults.
  EXPECT_EQ(json::parse(work_.read("vdrive/skills/" + id + ".json")),
            json({{"name", "second"}, {"description", "d"}, {"date_created", "2024-01-02"}, {"script_file", "other.py"}}));
}

TEST_F(ComputerAgentRoutes, TriggerStartsNothingForAMissingSkillOrScript) {
  const fs::path marker = install_python();
  work_.write("outside.py", "print('outside')\n");
  work_.write("vdrive/skills/no_script.json", R"({"name": "No script", "script_file": "gone.py"})");
  // A script outside vdrive, and one naming a directory, are both treated as not found.
  work_.write("vdrive/skills/outside.json", R"({"name": "Outside", "script_file": "../outside.py"})");
  work_.write("vdrive/skills/folder.json", R"({"name": "Folder", "script_file": "skills"})");
  struct Case {
    std::string id;
    json expected;
  };
  const Case cases[] = {
      {"skill_404", error("Skill with ID skill_404 not found")},
      {"..", error("Skill with ID .. not found")},
      {"no_script", error("Script file for skill No script not found")},
      {"outside", error("Script file for skill Outside not found")},
      {"folder", error("Script file for skill Folder not found")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Answer res = post("/api/computer_agent/trigger/" + c.id);
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, c.expected);
  }
  // No refusal ever started python.
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ComputerAgentRoutes, TriggerStartsPythonOnThePathWithoutWaiting) {
  // The answer does not wait for python, so an exit status of 1 still gives success.
  const fs::path marker = install_python("1");  // a replay that fails at once still "executed"
  work_.write("vdrive/replay.py", "# replay\n");
  work_.write("vdrive/skills/skill_7.json", R"({"name": "Replay", "script_file": "replay.py"})");

  Answer res = post("/api/computer_agent/trigger/skill_7");

  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, json({{"status", "success"}, {"message", "Skill 'Replay' executed successfully"}}));
  ASSERT_TRUE(appears(marker));
  std::string ran;
  // appears can see the file before echo has written into it, so this polls until the content is
  // there.
  for (int i = 0; i < 500 && ran.empty(); ++i, std::this_thread::sleep_for(10ms)) ran = bin_.read("python-ran");
  // python starts in the canonical working directory with the script path relative to it.
  EXPECT_EQ(ran, fs::canonical(work_.path()).string() + " vdrive/replay.py\n");
  EXPECT_NE(log_.str().find("info:app:Executing skill: Replay with script: vdrive/replay.py"), std::string::npos);

  // Without python on PATH, starting it fails at once and the route answers 500.
  environment().set("PATH", (work_ / "empty").string());
  Answer no_python = post("/api/computer_agent/trigger/skill_7");
  EXPECT_EQ(no_python.status, 500);
  EXPECT_EQ(no_python.body.value("message", ""), "Error triggering skill: program not found on PATH: python");
}

TEST_F(ComputerAgentRoutes, RecordRunsRecorderThenConverterAndStaysOutOfTheWay) {
  // The recorder writes its recording and then waits until the test ends the recording.
  const fs::path stop = bin_ / "stop";
  // The recorder writes into vdrive relative to its working directory and then loops until the
  // stop file exists.
  write_program(bin_, "recorder",
                "printf '%s' '[{\"action\": \"pressed_key\", \"_time\": 1, \"key\": \"Key.enter\"}]'"
                " > vdrive/recording.json\n"
                "while [ ! -e '" + stop.string() + "' ]; do sleep 0.02; done\n");
  // The recorder's shell redirect needs vdrive to exist already.
  fs::create_directories(drive());

  // Runs on another thread because the record request blocks until the recorder exits.
  auto recording = std::async(std::launch::async, [this] { return post("/api/computer_agent/record"); });
  ASSERT_TRUE(appears(drive() / "recording.json"));
  // Other routes answer while the recording runs.
  EXPECT_EQ(get("/api/computer_agent/skills").status, 200);
  // The record answer is still pending while the recorder runs.
  EXPECT_EQ(recording.wait_for(0s), std::future_status::timeout);
  // Creating the stop file ends the recorder, and the converter then runs on its recording.
  bin_.write("stop", "");
  Answer recorded = recording.get();

  EXPECT_EQ(recorded.status, 200);
  EXPECT_EQ(recorded.body, json({{"status", "success"}, {"message", "Skill recorded and converted successfully"}}));
  // The _time of 1 becomes time.sleep(1) and Key.enter becomes pyautogui.press('enter').
  EXPECT_NE(work_.read("vdrive/action_script.py").find("time.sleep(1)\n\npyautogui.press('enter')\n"),
            std::string::npos);

  // The recording becomes a skill that can be listed and replayed.
  Answer saved = post("/api/computer_agent/save_skill", {{"name", "Enter"}, {"script_file", "enter.py"}});
  ASSERT_EQ(saved.status, 200);
  Answer list = get("/api/computer_agent/skills");
  ASSERT_EQ(list.body["skills"].size(), 1u);
  EXPECT_EQ(list.body["skills"][0].value("script_file", ""), "enter.py");
  const fs::path marker = install_python();
  EXPECT_EQ(post("/api/computer_agent/trigger/" + saved.body.value("skill_id", "")).status, 200);
  EXPECT_TRUE(appears(marker));
}

TEST_F(ComputerAgentRoutes, RecordAnswersByTheRecordersExitAlone) {
  struct Case {
    const char* what;
    const char* recorder;  // nullptr: no recorder program at all
    int status;
    const char* message;
  };
  // A nonzero or killed recorder gives its own message, a missing recorder gives the "Error
  // recording skill: " prefix, and a failed conversion still answers 200.
  const Case cases[] = {
      {"abnormal end", "exit 3\n", 500, "Recording process terminated abnormally"},
      {"killed", "kill -9 $$\n", 500, "Recording process terminated abnormally"},
      {"no recorder", nullptr, 500, nullptr},
      // A conversion that fails leaves the earlier pending script and still answers success.
      {"unconvertible recording", "echo '[{\"action\": \"clicked\"}' > vdrive/recording.json\n", 200,
       "Skill recorded and converted successfully"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removed on every pass, so the case without a recorder really has none.
    fs::remove(bin_ / "recorder");
    if (c.recorder) write_program(bin_, "recorder", c.recorder);
    work_.write("vdrive/action_script.py", "# earlier\n");
    Answer res = post("/api/computer_agent/record");
    EXPECT_EQ(res.status, c.status);
    if (c.message) {
      EXPECT_EQ(res.body.value("message", ""), c.message);
    } else {
      EXPECT_EQ(res.body.value("message", "").rfind("Error recording skill: ", 0), 0u) << res.body.dump();
    }
    EXPECT_EQ(work_.read("vdrive/action_script.py"), "# earlier\n");
  }
}

}  // namespace
}  // namespace vantrel
