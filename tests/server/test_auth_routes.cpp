/*
 * Drives the sign-in, dashboard and sign-out routes over real HTTP. Each AuthRoutes test starts a
 * WebApp on an ephemeral loopback port, with its auth routes pointed at a FakeAuthService, and
 * uses a Browser that carries the session cookie by hand. ScopedEnvironment points both service
 * addresses at the fake and clears the three credential variables, then restores everything
 * afterwards. Tests can then check that a refused sign-in leaves the variables unset and that a
 * successful one fills all three. A stream sink on the "app" logger lets tests search for lines
 * shaped like level:logger:message. The last two tests call update_runtime_credentials directly
 * and run the built server program under an external browser script.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "core/crypto.hpp"
#include "core/environment.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "server/login.hpp"
#include "server/routes_auth.hpp"
#include "server/user_table.hpp"
#include "server/web_app.hpp"
#include "support/fake_auth_service.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using test::FakeAuthReply;
using test::FakeAuthService;

// These are the variables a successful sign-in writes. credentials() reads exactly these, and
// every refused-sign-in case expects all of them to stay unset.
const char* const kCredentialNames[] = {"USERNAME", "ORSIVO_TOKEN", "PERSON_ID"};
// Both addresses go to one fake, so the access-code and token-exchange calls are told apart only
// by the request path.
const char* const kAddressNames[] = {"VANTREL_AUTH_SERVICE_URL", "VANTREL_ORSIVO_PUBLIC_URL"};

// Sets variables for one test and puts the previous values back afterwards.
class ScopedEnvironment {
 public:
  // Saves the current value, or its absence, before changing it. A name set twice is therefore
  // saved twice.
  void set(const std::string& name, const std::optional<std::string>& value) {
    saved_.emplace_back(name, environment().get(name));
    if (value) environment().set(name, *value);
    else environment().unset(name);
  }
  ~ScopedEnvironment() {
    // Restores in reverse order. If a name was set twice, its oldest saved value is written last,
    // so the state from before the first set() wins.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) environment().set(it->first, *it->second);
      else environment().unset(it->first);
    }
  }

 private:
  // Each entry is a variable name and its prior value; nullopt means the variable did not exist
  // and is unset again on restore.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A browser's view of the app: keeps the session cookie between requests, never follows
// redirects.
class Browser {
 public:
  // Every request builds a fresh client for this port, so the stored cookie is the only state
  // carried between requests.
  explicit Browser(int port) : port_(port) {}

  httplib::Result get(const std::string& path) { return keep(client().Get(path, headers())); }
  // Posts the same form fields the login page submits; any Set-Cookie in the reply replaces or
  // clears the stored cookie through keep().
  httplib::Result sign_in(const std::string& username, const std::string& access_code) {
    httplib::Params form{{"username", username}, {"access_code", access_code}};
    return keep(client().Post("/login", headers(), form));
  }
  // Returns the raw signed value without the "session=" prefix, as stored by keep().
  const std::string& cookie() const { return cookie_; }

 private:
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(5);
    c.set_read_timeout(40);
    return c;
  }
  httplib::Headers headers() const {
    // Sends the cookie under the name session, and sends no Cookie header at all while none is
    // held.
    return cookie_.empty() ? httplib::Headers{} : httplib::Headers{{"Cookie", "session=" + cookie_}};
  }
  httplib::Result keep(httplib::Result res) {
    if (res && res->has_header("Set-Cookie")) {
      std::string line = res->get_header_value("Set-Cookie");
      // Takes the text between the first '=' and the first ';'. For "session=abc.def; Path=/;
      // HttpOnly" this yields "abc.def". With no ';', find returns npos and substr keeps the rest
      // of the line.
      std::string value = line.substr(line.find('=') + 1, line.find(';') - line.find('=') - 1);
      // A Max-Age of 0 or an epoch Expires date means the server is deleting the session, so the
      // stored cookie is dropped rather than replaced.
      bool expired = line.find("Max-Age=0") != std::string::npos || line.find("Expires=Thu, 01 Jan 1970") != std::string::npos;
      cookie_ = expired ? "" : value;
    }
    return res;
  }
  int port_;
  std::string cookie_;
};

// The sign-in routes on an ephemeral port, talking to the fake services, with the credential
// variables cleared and the "app" log captured.
class AuthRoutes : public ::testing::Test {
 protected:
  // The environment is set before the app and its login layer are built, so they start from the
  // fake's addresses and no credentials.
  void SetUp() override {
    for (const char* name : kAddressNames) env_.set(name, fake_.base_url());
    for (const char* name : kCredentialNames) env_.set(name, std::nullopt);
    WebSettings settings;
    settings.resource_dir = VANTREL_SOURCE_RESOURCES;
    app_ = std::make_unique<WebApp>(settings);
    // The table starts with a single record named admin. That is why refused sign-ins expect size
    // 1 and the first new name gets id 2.
    users_ = std::make_shared<UserTable>("admin");
    register_auth_routes(*app_, std::make_shared<LoginLayer>(*app_, users_));
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    // This pattern yields lines like "info:app:User alice logged out", which is the form the tests
    // search for.
    sink_->set_pattern("%l:%n:%v");
    // The sink joins the shared "app" logger. TearDown must remove it, or it would keep writing
    // into a destroyed log_ in later tests.
    get_logger("app")->sinks().push_back(sink_);
    std::string error;
    // bind_any reports failure through error. The ASSERT ends SetUp before a server thread is
    // started on a failed bind.
    port_ = app_->server().bind_any("127.0.0.1", error);
    ASSERT_GT(port_, 0) << error;
    // serve() blocks, so it runs on its own thread until TearDown calls stop().
    thread_ = std::thread([this] { app_->server().serve(); });
  }
  // The server is stopped before the join, because joining first would wait forever on the
  // blocking serve(). The app_ check covers a SetUp that ended before the app existed.
  void TearDown() override {
    if (app_) app_->server().stop();
    if (thread_.joinable()) thread_.join();
    auto& sinks = get_logger("app")->sinks();
    // Removes only this fixture's sink, matched by pointer, and leaves any other sinks on the
    // logger in place.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }

  std::string log_text() const { return log_.str(); }
  // A missing variable maps to nullopt, so comparing two snapshots checks both presence and value.
  std::map<std::string, std::optional<std::string>> credentials() const {
    std::map<std::string, std::optional<std::string>> out;
    for (const char* name : kCredentialNames) out[name] = environment().get(name);
    return out;
  }

  FakeAuthService fake_;
  ScopedEnvironment env_;
  std::unique_ptr<WebApp> app_;
  std::shared_ptr<UserTable> users_;
  // Stays -1 until bind_any succeeds.
  int port_ = -1;
  std::thread thread_;
  std::ostringstream log_;
  spdlog::sink_ptr sink_;
};

// Builds a 200 body holding a service token and the given person value, so cases differ only in
// the person part.
std::string reply_with_person(const json& person) {
  return json{{"token", "service-token"}, {"person", person}}.dump();
}

// Each case scripts the fake and expects the login page back with its flash message and a set call
// count per endpoint. Afterwards nothing may remain: no credentials, no new user record, no
// session, and no repeat of the message.
TEST_F(AuthRoutes, EveryRefusedSignInFlashesItsMessageAndLeavesNothingBehind) {
  // Nothing in this test listens on this port, so the unreachable case sends its request here and
  // gets no answer.
  const int closed_port = test::free_port();
  struct Case {
    const char* what;
    std::string username, access_code;
    std::optional<FakeAuthReply> auth, exchange;
    bool auth_unreachable;
    const char* message;
    std::size_t auth_calls, exchange_calls;
    const char* log_line;
  };
  // The two empty-field cases are refused before any service call. The unreachable case also
  // counts zero calls, because its request never reaches the fake. The numeric person id and NUL
  // name cases pass both service calls and fail only when the credentials are written.
  const Case cases[] = {
      {"empty access code", "alice", "", {}, {}, false, "Username and access code are required", 0, 0, nullptr},
      {"no user name", "", "code", {}, {}, false, "Username and access code are required", 0, 0, nullptr},
      {"401 from the service", "alice", "wrong", FakeAuthReply{401, R"({"detail":"no"})"}, {}, false,
       "Invalid username or access code", 1, 0, nullptr},
      {"person_id missing", "alice", "code", FakeAuthReply{200, reply_with_person({{"person_token", "pt"}})}, {}, false,
       "Authentication failed - missing tokens or person ID", 1, 0, nullptr},
      {"person_id empty", "alice", "code",
       FakeAuthReply{200, reply_with_person({{"person_token", "pt"}, {"person_id", ""}})}, {}, false,
       "Authentication failed - missing tokens or person ID", 1, 0, nullptr},
      {"exchange without token", "alice", "code", {}, FakeAuthReply{200, R"({"detail":"ok"})"}, false,
       "Failed to get Orsivo token", 1, 1, nullptr},
      {"exchange refused", "alice", "code", {}, FakeAuthReply{403, R"({"token":"orsivo"})"}, false,
       "Failed to get Orsivo token", 1, 1, nullptr},
      {"reply not JSON", "alice", "code", FakeAuthReply{200, "<html>gateway</html>", "text/html"}, {}, false,
       "Network error during authentication. Please try again.", 1, 0,
       "error:app:Network error during authentication: "},
      {"person_id as a number", "alice", "code",
       FakeAuthReply{200, reply_with_person({{"person_token", "pt"}, {"person_id", 42}})}, {}, false,
       "Failed to update runtime credentials", 1, 1,
       "error:app:Failed to update runtime credentials: PERSON_ID must be text, not number"},
      {"NUL in the user name", std::string("al\0ice", 6), "code", {}, {}, false,
       "Failed to update runtime credentials", 1, 1, "error:app:Failed to update runtime credentials: "},
      {"person is not an object", "alice", "code", FakeAuthReply{200, reply_with_person("someone")}, {}, false,
       "Authentication failed. Please try again.", 1, 0, "error:app:Authentication error: "},
      {"service unreachable", "alice", "code", {}, {}, true,
       "Network error during authentication. Please try again.", 0, 0,
       "error:app:Network error during authentication: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The fake lives for the whole test, so its request log and scripted replies are reset for
    // each case to keep the counts per case.
    fake_.clear_requests();
    fake_.script_access_code(c.auth);
    fake_.script_token_exchange(c.exchange);
    // Scoped to one loop iteration, so the unreachable address applies to this case only and is
    // restored before the next.
    ScopedEnvironment address;
    if (c.auth_unreachable)
      address.set("VANTREL_AUTH_SERVICE_URL", "http://127.0.0.1:" + std::to_string(closed_port));
    // Empties the captured log so that log_line is searched only in this case's output.
    log_.str("");

    // A fresh Browser has no cookie, so any flash it sees comes from this attempt.
    Browser browser(port_);
    auto res = browser.sign_in(c.username, c.access_code);
    ASSERT_TRUE(res);
    // A refusal answers 200 with the login page rather than redirecting.
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->body.find(c.message), std::string::npos) << res->body;
    EXPECT_EQ(fake_.count(FakeAuthService::kAccessCodePath), c.auth_calls);
    EXPECT_EQ(fake_.count(FakeAuthService::kTokenExchangePath), c.exchange_calls);
    if (c.log_line) EXPECT_NE(log_text().find(c.log_line), std::string::npos) << log_text();
    // Nothing of the attempt remains: no credentials, no record, no login.
    for (const auto& [name, value] : credentials()) EXPECT_FALSE(value.has_value()) << name;
    // Only the admin record from SetUp exists, so a refused sign-in added no user.
    EXPECT_EQ(users_->size(), 1u);
    auto page = browser.get("/listener");
    ASSERT_TRUE(page);
    // A redirect away from the protected dashboard shows that no signed-in session was left
    // behind.
    EXPECT_EQ(page->status, 302);
    // The message was shown once and is not repeated.
    auto again = browser.get("/login");
    ASSERT_TRUE(again);
    // The first response consumed the flash, so the next login page no longer contains it.
    EXPECT_EQ(again->body.find(c.message), std::string::npos);
  }
}

// One successful sign-in against the fake's default replies. The fake derives its tokens from the
// user name, and that is how the second request's body shows the person and service tokens from
// the first reply being forwarded.
TEST_F(AuthRoutes, SignInSendsTheDocumentedRequestsAndKeepsSecretsOutOfTheCookie) {
  Browser browser(port_);
  auto res = browser.sign_in("alice", "code-7");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->get_header_value("Location"), "/listener");

  auto requests = fake_.requests();
  // Exactly two calls are made: the access-code check, then the token exchange.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/api/auth/access-code");
  EXPECT_EQ(requests[0].json_body(), (json{{"username", "alice"}, {"access_code", "code-7"}, {"resource", "vantrel"}}));
  EXPECT_EQ(requests[0].header("accept"), "*/*");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[1].path, "/node-secure-credentials/auth/token");
  EXPECT_EQ(requests[1].json_body(), (json{{"person_token", "person-token-alice"}, {"key", "service-token-alice"}}));
  EXPECT_EQ(requests[1].header("accept"), "application/json");
  EXPECT_EQ(requests[1].header("content-type"), "application/json");

  auto env = credentials();
  // All three credential variables now hold values taken from the fake's replies.
  EXPECT_EQ(env["USERNAME"], "alice");
  EXPECT_EQ(env["ORSIVO_TOKEN"], "orsivo-token-alice");
  EXPECT_EQ(env["PERSON_ID"], "person-alice");

  // The cookie is readable by anyone holding it: it must carry the user id and nothing else.
  const std::string payload = browser.cookie().substr(0, browser.cookie().rfind('.'));
  auto decoded = base64url_decode(payload);
  ASSERT_TRUE(decoded.has_value());
  // The id is 2 because admin already holds 1.
  EXPECT_EQ(json::parse(*decoded), (json{{"_user_id", "2"}}));
  const std::string log = log_text();
  // Neither the submitted code nor any token from the services may appear in the cookie or the
  // log.
  for (const char* secret : {"code-7", "service-token-alice", "person-token-alice", "orsivo-token-alice"}) {
    EXPECT_EQ(browser.cookie().find(secret), std::string::npos) << secret;
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
  for (const char* line : {"info:app:Attempting authentication for user: alice", "info:app:Getting Orsivo token...",
                           "info:app:User alice authenticated successfully"})
    EXPECT_NE(log.find(line), std::string::npos) << line;

  // The new cookie must open the dashboard, which shows the user name alongside these page texts.
  auto page = browser.get("/listener");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  for (const char* text : {"alice", "1234", "+12%", "67%", "-5%", "42ms", "+8%", "1.2TB", "+2%", "System Operational"})
    EXPECT_NE(page->body.find(text), std::string::npos) << text;
  EXPECT_NE(log_text().find("info:app:User alice accessed the listener dashboard"), std::string::npos);
  // The same session also opens the computer agent page, and that access is logged too.
  auto agent = browser.get("/computer_agent");
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->status, 200);
  EXPECT_NE(agent->body.find("Start recording"), std::string::npos);
  EXPECT_NE(log_text().find("info:app:User alice accessed the computer agent page"), std::string::npos);
}

// Ids are handed out in order of first sign-in, starting at 2 after admin's 1. A name already in
// the table, admin included, keeps its id instead of getting a new one.
TEST_F(AuthRoutes, RecordIdsFollowFirstSignInOrderAndKnownNamesReuseTheirs) {
  const std::pair<const char*, int> sign_ins[] = {
      {"admin", 1}, {"alice", 2}, {"bob", 3}, {"alice", 2}, {"admin", 1}, {"carol", 4}};
  int attempt = 0;
  for (auto [name, id] : sign_ins) {
    SCOPED_TRACE(name);
    Browser browser(port_);
    // A different code each time shows that the record depends on the name, not on the code.
    ASSERT_TRUE(browser.sign_in(name, "code-" + std::to_string(++attempt)));
    auto record = users_->find_by_name(name);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->id, id);
    // The cookie's id leads back to the same person.
    auto page = browser.get("/listener");
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("Signed in as " + std::string(name)), std::string::npos);
  }
  // Six sign-ins share four distinct names: admin, alice, bob and carol.
  EXPECT_EQ(users_->size(), 4u);
}

// Anonymous requests to protected paths, /logout included, redirect to /login and leave a notice
// that the login page then shows.
TEST_F(AuthRoutes, ProtectedPagesRedirectToSignInWithANotice) {
  for (const char* path : {"/listener", "/computer_agent", "/logout"}) {
    SCOPED_TRACE(path);
    Browser browser(port_);
    auto res = browser.get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 302);
    EXPECT_EQ(res->get_header_value("Location"), "/login");
    auto login = browser.get("/login");
    ASSERT_TRUE(login);
    EXPECT_NE(login->body.find(kLoginRequiredMessage), std::string::npos);
  }
  // An id that names no record, or a cookie signed with another key, is nobody.
  SessionCodec foreign("another key");
  // The first cookie is validly signed by this app but names id 9, which has no record. The second
  // names id 1 but is signed with another key.
  for (const std::string& cookie : {app_->sessions().encode({{"_user_id", "9"}}), foreign.encode({{"_user_id", "1"}})}) {
    httplib::Client client("127.0.0.1", port_);
    auto res = client.Get("/listener", {{"Cookie", "session=" + cookie}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 302);
  }
  // The root leads to the sign-in page, signed in or not.
  Browser anonymous(port_), signed_in(port_);
  // Even a signed-in browser is sent from the root to /login, not to the dashboard.
  ASSERT_TRUE(signed_in.sign_in("alice", "code"));
  for (Browser* browser : {&anonymous, &signed_in}) {
    auto root = browser->get("/");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->status, 302);
    EXPECT_EQ(root->get_header_value("Location"), "/login");
  }
}

// Ending the session logs the sign-out, but the three credential variables stay exactly as sign-in
// left them.
TEST_F(AuthRoutes, SignOutEndsTheLoginButKeepsTheCredentials) {
  Browser browser(port_);
  ASSERT_TRUE(browser.sign_in("alice", "code"));
  auto before = credentials();
  auto res = browser.get("/logout");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->get_header_value("Location"), "/login");
  EXPECT_NE(log_text().find("info:app:User alice logged out"), std::string::npos);
  auto page = browser.get("/listener");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 302);
  // Comparing the whole map checks that no variable was changed or unset.
  EXPECT_EQ(credentials(), before);
  EXPECT_EQ(before["PERSON_ID"], "person-alice");
}

// A user name containing markup must appear only HTML-escaped on the dashboard.
TEST_F(AuthRoutes, PagesEscapeTheUserName) {
  Browser browser(port_);
  ASSERT_TRUE(browser.sign_in("<img src=x onerror=alert(1)>", "code"));
  auto page = browser.get("/listener");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body.find("<img src=x"), std::string::npos);
  EXPECT_NE(page->body.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
}

// update_runtime_credentials writes all three variables or none. A non-string person id or a token
// with an embedded NUL returns false and leaves the earlier values in place.
TEST(RuntimeCredentials, SetAllThreeOrNone) {
  ScopedEnvironment env;
  for (const char* name : kCredentialNames) env.set(name, "before");
  EXPECT_FALSE(update_runtime_credentials("alice", "token", json(7)));
  // The explicit length of 6 keeps the embedded NUL that a plain string literal would cut off.
  EXPECT_FALSE(update_runtime_credentials("alice", std::string("tok\0en", 6), "p-1"));
  for (const char* name : kCredentialNames) EXPECT_EQ(environment().get(name), "before") << name;
  // A valid call returns true and overwrites the values set above.
  EXPECT_TRUE(update_runtime_credentials("alice", "token", "p-1"));
  EXPECT_EQ(environment().get("PERSON_ID"), "p-1");
}

// The whole path in a real browser against the real server program.
TEST(AuthPagesInBrowser, SignInDashboardComputerAgentSignOut) {
  // The test is skipped, not failed, when the browser binary or the script's Node packages are
  // absent.
  const fs::path chromium = "/usr/bin/chromium";
  const fs::path peers = fs::path(VANTREL_TEST_DIR) / "peers" / "node_modules" / "playwright-core";
  if (!fs::exists(chromium) || !fs::exists(peers))
    GTEST_SKIP() << "needs Debian's chromium and the npm peers: run tools/deps.sh";

  FakeAuthService fake;
  test::TempDir cwd;
  const int port = test::free_port();
  // Starts the built server in a temporary working directory with both service addresses on the
  // fake. The status wait below confirms it is listening before the script runs.
  ChildProcess server({{test::built_program("vantrel-server").string(), "--port", std::to_string(port), "--no-debug"},
                       cwd.path(),
                       {{"VANTREL_AUTH_SERVICE_URL", fake.base_url()}, {"VANTREL_ORSIVO_PUBLIC_URL", fake.base_url()}}});
  ASSERT_FALSE(server.start_error().has_value()) << *server.start_error();
  ASSERT_TRUE(test::wait_for_status(port)) << server.stderr_tail();

  const fs::path artefacts = fs::path(VANTREL_BUILD_DIR) / "e2e-artifacts";
  // The Node script goes through sign-in, the dashboard, the agent page and sign-out, saving
  // screenshots to the artefacts directory. 180 seconds bounds the whole run.
  auto result = run_process({{"node", (fs::path(VANTREL_TEST_DIR) / "e2e" / "sign_in_pages.mjs").string(), "--base",
                              "http://127.0.0.1:" + std::to_string(port), "--out", artefacts.string(), "--chromium",
                              chromium.string()},
                             std::nullopt,
                             {}},
                            {.timeout_seconds = 180});
  EXPECT_TRUE(result.succeeded()) << result.describe() << "\n" << result.stdout_text << "\n" << result.stderr_text;
  for (const char* shot : {"login.png", "listener.png", "computer_agent.png"})
    EXPECT_TRUE(fs::exists(artefacts / shot)) << shot;
  // One call to each endpoint shows a single sign-in took place.
  EXPECT_EQ(fake.count(FakeAuthService::kAccessCodePath), 1u);
  EXPECT_EQ(fake.count(FakeAuthService::kTokenExchangePath), 1u);
  // The server is terminated before its stderr is read, so the log being searched is complete.
  server.terminate();
  const std::string log = server.stderr_tail();
  // The server program's own log prints the level in upper case, unlike the fixture's %l sink.
  for (const char* line : {"INFO:app:User e2e-user authenticated successfully",
                           "INFO:app:User e2e-user accessed the listener dashboard",
                           "INFO:app:User e2e-user accessed the computer agent page", "INFO:app:User e2e-user logged out"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_EQ(log.find("code-123"), std::string::npos);
}

}  // namespace
}  // namespace vantrel
