/*
 * Checks SupabaseStateService's REST calls against FakePostgrest. It covers construction from
 * arguments or from SUPABASE_URL and SUPABASE_ANON_KEY, the exact method, path, query, headers and
 * body of each operation, and how returned rows are filtered and ordered. It also covers filter
 * values that look like query syntax, how failures are reported, a disabled instance, batch
 * updates, concurrent use, and loading node ids through AutopilotConfig. Stores get a FixedClock
 * so written timestamps are exact, and their URL carries a trailing "//" that must not survive
 * into supabase_url(). SavedEnvironment restores the connection variables for tests that change
 * them.
 */
#include "services/supabase_state_service.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <functional>
#include <sstream>
#include <thread>

#include "config/autopilot_config.hpp"
#include "core/environment.hpp"
#include "core/log.hpp"
#include "config/dotenv.hpp"
#include "services/state_descriptions.hpp"
#include "support/log_capture.hpp"
#include "support/fake_postgrest.hpp"
#include "support/temp_dir.hpp"

namespace vantrel {
namespace {

using test::FakePostgrest;
using test::PostgrestFailure;
using test::PostgrestRequest;

// Anon key sent as both the apikey header and the bearer token; FailuresAnswerFalseOrNoneAndSayWhy
// also checks that it never appears in a log.
constexpr const char* kKey = "anon-key-3f9d0c";

// 2025-01-31T14:05:09.123456 UTC, so written time stamps are known to the byte.
class FixedClock : public Clock {
 public:
  // The fraction can be set so WireForm can check how a timestamp with zero microseconds is
  // written.
  explicit FixedClock(std::chrono::microseconds fraction = std::chrono::microseconds(123456)) : fraction_(fraction) {}
  time_point now() const override {
    return time_point(std::chrono::seconds(1738332309)) + fraction_;
  }
  void sleep_for(std::chrono::duration<double>) override {}

 private:
  std::chrono::microseconds fraction_;
};

// What this test's components log, as one collected text.
class LogCapture : public vantrel::test::LogCapture {
 public:
  // Listens to the service's logger only.
  LogCapture() : vantrel::test::LogCapture("supabase_state_service", true) {}
};

// Keeps the two connection variables as they were before the test.
class SavedEnvironment {
 public:
  // Records both variables on construction and restores or unsets them in the destructor, so a
  // test can change them freely.
  SavedEnvironment() {
    for (const char* name : {"SUPABASE_URL", "SUPABASE_ANON_KEY"}) saved_.emplace_back(name, environment().get(name));
  }
  ~SavedEnvironment() {
    for (const auto& [name, value] : saved_) value ? (void)environment().set(name, *value) : environment().unset(name);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class SupabaseStateServiceTest : public ::testing::Test {
 protected:
  // Starts and ends each test with no person id, so only WireForm's explicit setting feeds
  // create_node_note's fallback.
  void SetUp() override { AutopilotConfig::set_person_id(""); }
  void TearDown() override { AutopilotConfig::set_person_id(""); }

  SupabaseStateService make(std::shared_ptr<Clock> clock = std::make_shared<FixedClock>()) {
    // The trailing "//" is appended so ConstructionFromArgumentsOrEnvironment can check that
    // supabase_url() comes back without it.
    return SupabaseStateService(pg_.url() + "//", kKey, nullptr, std::move(clock));
  }
  // Expects exactly one request since the last clear. When none was seen it returns an empty
  // request, so the caller's checks fail instead of reading past the end.
  PostgrestRequest only_request() {
    const auto seen = pg_.requests();
    EXPECT_EQ(seen.size(), 1u);
    return seen.empty() ? PostgrestRequest{} : seen.front();
  }

  LogCapture log_;
  FakePostgrest pg_;
};

TEST_F(SupabaseStateServiceTest, ConstructionFromArgumentsOrEnvironment) {
  SavedEnvironment saved;
  const auto svc = make();
  EXPECT_TRUE(svc.is_enabled());
  EXPECT_EQ(svc.supabase_url(), pg_.url());
  EXPECT_EQ(svc.base_url(), pg_.url() + "/rest/v1");
  // Every request carries these four headers; WireForm checks each of them on the wire.
  EXPECT_EQ(svc.headers(), (HttpFields{{"apikey", kKey},
                                       {"Authorization", std::string("Bearer ") + kKey},
                                       {"Content-Type", "application/json"},
                                       {"Prefer", "return=minimal"}}));

  environment().set("SUPABASE_URL", pg_.url());
  environment().set("SUPABASE_ANON_KEY", "from-env");
  // A default-constructed store reads both variables; apikey is the first header, so its value
  // shows the key came from the environment.
  EXPECT_EQ(SupabaseStateService().headers().front().second, "from-env");

  environment().unset("SUPABASE_ANON_KEY");
  // A URL without a key leaves the store disabled, and test_connection answers false without
  // sending anything.
  SupabaseStateService url_only;
  EXPECT_FALSE(url_only.is_enabled());
  EXPECT_FALSE(url_only.test_connection());
  EXPECT_EQ(pg_.request_count(), 0u);
  const std::string text = log_.text();
  // The two stores built from a URL and a key log success. The URL-only store logs a warning at
  // construction, then another from test_connection.
  EXPECT_EQ(text,
            "info:SupabaseStateService initialized successfully\n"
            "info:SupabaseStateService initialized successfully\n"
            "warning:Supabase URL or API key not provided. State updates will be disabled.\n"
            "warning:Supabase connection is disabled\n");
}

TEST_F(SupabaseStateServiceTest, DotenvFillsOnlyUnsetVariables) {
  SavedEnvironment saved;
  test::TempDir dir;
  // The URL is already set, so the .env value for it must not replace it; only the unset key is
  // filled in.
  environment().set("SUPABASE_URL", "http://127.0.0.1:1");
  environment().unset("SUPABASE_ANON_KEY");
  // The file holds a comment, a plain assignment, an "export" line with spaces around "=" and a
  // quoted value containing an escaped quote, and a line with no "=".
  dir.write(".env",
            "# project\nSUPABASE_URL=http://127.0.0.1:2\nexport SUPABASE_ANON_KEY = \"k\\\"ey\" \nBROKEN LINE\n");
  // The result is 1, matching the one variable the file actually set. A missing file gives 0
  // instead of an error.
  EXPECT_EQ(load_dotenv(dir / ".env"), 1);
  EXPECT_EQ(environment().get("SUPABASE_URL"), "http://127.0.0.1:1");
  EXPECT_EQ(environment().get("SUPABASE_ANON_KEY"), "k\"ey");
  EXPECT_EQ(load_dotenv(dir / "missing.env"), 0);
}

// Each operation's request to the byte: method, table, query as sent, body, and the result.
TEST_F(SupabaseStateServiceTest, WireForm) {
  // create_node_note falls back to this person when it is given an empty one.
  AutopilotConfig::set_person_id("p-settings");
  struct Case {
    const char* name;
    std::function<json(SupabaseStateService&)> call;
    const char* method;
    const char* table;
    const char* query;
    json body;  // null: no body
    json result;
    const char* success_log;
  };
  const std::string at = "2025-01-31T14:05:09.123456";
  // Queries are compared percent-encoded: a space becomes %20, "*" becomes %2A and "," becomes
  // %2C. The cases share one store in order, so the notes-of-event case finds the note written two
  // cases earlier. A failed-event message is only logged, never sent. A task of 0 leaves task_id
  // out of the body.
  const Case cases[] = {
      {"state without log", [](auto& s) { return json(s.mark_state_in_progress("Get Task list")); }, "PATCH",
       "autopilot_state", "description=eq.Get%20Task%20list", {{"status", "in progress"}, {"updated_at", at}},
       true, "info:✅ Updated state 'Get Task list' to 'in progress'\n"},
      {"state with log", [](auto& s) { return json(s.mark_state_completed("rest", "done")); }, "PATCH",
       "autopilot_state", "description=eq.rest", {{"status", "completed"}, {"updated_at", at}, {"log", "done"}},
       true, "info:✅ Updated state 'rest' to 'completed'\n"},
      {"reset", [](auto& s) { return json(s.reset_all_states()); }, "PATCH", "autopilot_state", "",
       {{"status", "not started"}, {"updated_at", at}, {"log", "Reset by autopilot engine"}}, true,
       "info:✅ Reset all autopilot states to 'not started'\n"},
      {"states", [](auto& s) { return *s.get_all_states(); }, "GET", "autopilot_state",
       "select=%2A&order=state_bit.asc", nullptr, json::array(), "info:✅ Retrieved 0 autopilot states\n"},
      {"event status, message only logged", [](auto& s) { return json(s.mark_node_event_failed(42, "boom")); },
       "PATCH", "node_event", "id=eq.42", {{"status", "failed"}}, true,
       "info:Node event 42: boom\ninfo:✅ Updated node event 42 to 'failed'\n"},
      {"events of a person", [](auto& s) { return *s.get_node_events_by_person("p-1"); }, "GET", "node_event",
       "select=%2A&person_id=eq.p-1&order=created_at.desc", nullptr, json::array(),
       "info:✅ Retrieved 0 node events for person p-1\n"},
      {"note without task, settings person", [](auto& s) { return json(s.create_node_note(7, "hi", 0, "")); },
       "POST", "node_note", "", {{"event_id", 7}, {"note", "hi"}, {"created_at", at}, {"person_id", "p-settings"}},
       true, "info:✅ Created node note for event 7\n"},
      {"note with task", [](auto& s) { return json(s.create_node_note("e-1", "x", "t-1", "p-2")); }, "POST",
       "node_note", "",
       {{"event_id", "e-1"}, {"note", "x"}, {"created_at", at}, {"person_id", "p-2"}, {"task_id", "t-1"}}, true,
       "info:✅ Created node note for event e-1\n"},
      {"notes of an event (the note written above)", [](auto& s) { return json(s.get_node_notes_by_event(7)->size()); },
       "GET", "node_note", "select=%2A&event_id=eq.7&order=created_at.desc", nullptr, 1,
       "info:✅ Retrieved 1 notes for event 7\n"},
      {"recent task notes", [](auto& s) { return *s.get_recent_notes_by_task(9, 3); }, "GET", "node_note",
       "select=id%2Ccreated_at%2Cevent_id%2Cnote&task_id=eq.9&order=created_at.desc&limit=3", nullptr,
       json::array(), "info:✅ Retrieved 0 recent notes for task 9\n"},
      {"node host", [](auto& s) { return json(s.get_node_host_autopilot_info("p-1").has_value()); }, "GET",
       "node_host_autopilot",
       "select=node_instance_id%2Cnode_host_autopilot_id&person_id=eq.p-1&order=created_at.desc&limit=1", nullptr,
       false, "info:📭 No node host autopilot info found for person p-1\n"},
      {"connection test", [](auto& s) { return json(s.test_connection()); }, "GET", "autopilot_state",
       "select=id&limit=1", nullptr, true, "info:✅ Supabase connection test successful\n"},
  };
  auto svc = make();
  // Requests are cleared and a fresh LogCapture is made per case, so each case checks only its own
  // request and log lines.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pg_.clear_requests();
    LogCapture log;
    EXPECT_EQ(c.call(svc), c.result);
    const PostgrestRequest r = only_request();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.path, std::string("/rest/v1/") + c.table);
    EXPECT_EQ(r.raw_query, c.query);
    if (c.body.is_null()) {
      EXPECT_EQ(r.body, "");
    } else {
      EXPECT_EQ(r.json_body(), c.body);
    }
    EXPECT_EQ(r.header("apikey"), kKey);
    EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(r.header("Prefer"), "return=minimal");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(log.text(), c.success_log);
  }
  // A whole second is written without a fraction.
  auto whole = make(std::make_shared<FixedClock>(std::chrono::microseconds(0)));
  pg_.clear_requests();
  whole.reset_all_states();
  EXPECT_EQ(only_request().json_body()["updated_at"], "2025-01-31T14:05:09");
}

TEST_F(SupabaseStateServiceTest, RowsComeBackFilteredAndOrdered) {
  // Events 1 and 3 belong to p-1; event 3 is newer, so it must come first.
  pg_.insert("node_event", json::array({{{"id", 1}, {"person_id", "p-1"}, {"created_at", "2025-01-01T00:00:00"}},
                                        {{"id", 2}, {"person_id", "p-2"}, {"created_at", "2025-01-03T00:00:00"}},
                                        {{"id", 3}, {"person_id", "p-1"}, {"created_at", "2025-01-02T00:00:00"}}}));
  pg_.insert("node_host_autopilot",
             json::array({{{"person_id", "p-1"}, {"node_instance_id", 5}, {"node_host_autopilot_id", "old"},
                           {"created_at", "2025-01-01T00:00:00"}},
                          {{"person_id", "p-1"}, {"node_instance_id", nullptr}, {"node_host_autopilot_id", "h-new"},
                           {"created_at", "2025-02-01T00:00:00"}},
                          {{"person_id", "p-2"}, {"node_instance_id", 8}, {"created_at", "2025-03-01T00:00:00"}}}));
  auto svc = make();
  const auto events = svc.get_node_events_by_person("p-1");
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0]["id"], 3);  // newest first
  EXPECT_EQ((*events)[1]["id"], 1);

  ASSERT_TRUE(svc.update_node_event_status(3, "completed"));
  // Only the stored row with id 3 (index 2) changes; the others gain no status member.
  EXPECT_EQ(pg_.rows("node_event")[2]["status"], "completed");
  EXPECT_FALSE(pg_.rows("node_event")[0].contains("status"));

  // p-1's newest host row has a null node_instance_id, which becomes empty text. p-2's numeric 8
  // becomes "8", and its missing host id becomes empty text.
  const auto newest = svc.get_node_host_autopilot_info("p-1");
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->node_id, "");  // null gives empty text
  EXPECT_EQ(newest->node_host_autopilot_id, "h-new");
  const auto numeric = svc.get_node_host_autopilot_info("p-2");
  ASSERT_TRUE(numeric);
  EXPECT_EQ(numeric->node_id, "8");
  EXPECT_EQ(numeric->node_host_autopilot_id, "");  // missing gives empty text

  // Eight notes on task t-1 with a limit of 5: five rows come back, each holding only the four
  // selected columns.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(svc.create_node_note(1, "n" + std::to_string(i), "t-1"));
  const auto recent = svc.get_recent_notes_by_task("t-1", 5);
  ASSERT_TRUE(recent);
  EXPECT_EQ(recent->size(), 5u);
  EXPECT_EQ(recent->front().size(), 4u);  // only the selected columns
}

// Outside input goes into a filter as one literal value: it cannot add a parameter, change the
// operator or reach another row.
TEST_F(SupabaseStateServiceTest, HostileValuesStayLiteral) {
  pg_.insert("node_event", json::array({{{"id", 1}, {"status", "queued"}}, {{"id", 2}, {"status", "queued"}}}));
  auto svc = make();
  // The values carry "&", "#", percent escapes, operator syntax, spaces, non-ASCII and path
  // characters, and a leading "+", which form decoding could read as a space.
  const char* hostile[] = {"1&id=gt.0", "1#frag", "1%26id%3Dgt.0", "in.(1,2)", "1 or 1=1", "ü/../x?y", "+1"};
  for (const char* value : hostile) {
    SCOPED_TRACE(value);
    pg_.clear_requests();
    EXPECT_TRUE(svc.update_node_event_status(value, "failed"));
    const auto r = only_request();
    // Each value must come back as the single parameter "eq." plus the value unchanged, with no
    // other parameter added.
    EXPECT_EQ(r.param_values("id"), std::vector<std::string>{std::string("eq.") + value});
    EXPECT_EQ(r.params.size(), 1u);
    pg_.clear_requests();
    ASSERT_TRUE(svc.get_node_events_by_person(value));
    EXPECT_EQ(only_request().param_values("person_id"), std::vector<std::string>{std::string("eq.") + value});
  }
  // No id or person matched any of these values, so both stored rows keep their queued status even
  // though each update returned true.
  for (const auto& row : pg_.rows("node_event")) EXPECT_EQ(row["status"], "queued");
}

TEST_F(SupabaseStateServiceTest, FailuresAnswerFalseOrNoneAndSayWhy) {
  auto svc = make();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<json(SupabaseStateService&)> call;
    json result;
    std::string log_start;
  };
  // Write and read rejections log their code and body. A read answered with 201 counts as a
  // failure. A 200 whose body is not JSON is logged as a network error. A 200 carrying an object
  // instead of an array is logged as an unexpected error. A refused connection test logs only its
  // code.
  const Case cases[] = {
      {"rejected write", [&] { pg_.fail("PATCH", "autopilot_state", {500, "boom {x}", "text/plain"}); },
       [](auto& s) { return json(s.update_state_status("Launch", "completed")); }, false,
       "error:❌ Failed to update state 'Launch': 500 - boom {x}\n"},
      {"rejected note", [&] { pg_.fail("POST", "node_note", {409, R"({"code":"23505"})"}); },
       [](auto& s) { return json(s.create_node_note(4, "x")); }, false,
       "error:❌ Failed to create node note for event 4: 409 - {\"code\":\"23505\"}\n"},
      {"rejected read", [&] { pg_.fail("GET", "node_note", {401, "no"}); },
       [](auto& s) { return json(s.get_node_notes_by_event(4).has_value()); }, false,
       "error:❌ Failed to get node notes: 401 - no\n"},
      {"201 is not a read's success", [&] { pg_.fail("GET", "autopilot_state", {201, "[]"}); },
       [](auto& s) { return json(s.get_all_states().has_value()); }, false,
       "error:❌ Failed to get states: 201 - []\n"},
      {"200 without JSON", [&] { pg_.fail("GET", "node_event", {200, "<html>", "text/html"}); },
       [](auto& s) { return json(s.get_node_events_by_person("p").has_value()); }, false,
       "error:❌ Network error getting node events: "},
      {"200 with an object", [&] { pg_.fail("GET", "node_host_autopilot", {200, "{}"}); },
       [](auto& s) { return json(s.get_node_host_autopilot_info("p").has_value()); }, false,
       "error:❌ Unexpected error getting node host autopilot info: "},
      {"connection test refused", [&] { pg_.fail("GET", "autopilot_state", {503, "down"}); },
       [](auto& s) { return json(s.test_connection()); }, false,
       "error:❌ Supabase connection test failed: 503\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears earlier injected failures so each case sees only its own.
    pg_.clear_failures();
    c.arrange();
    LogCapture log;
    EXPECT_EQ(c.call(svc), c.result);
    EXPECT_TRUE(log.text().starts_with(c.log_start)) << log.text();
  }

  // Nobody listening: the client's failure is a network error, never an exception.
  int closed_port = 0;
  {
    FakePostgrest gone;
    closed_port = std::stoi(gone.url().substr(gone.url().rfind(':') + 1));
  }
  SupabaseStateService unreachable("http://127.0.0.1:" + std::to_string(closed_port), kKey);
  LogCapture log;
  EXPECT_FALSE(unreachable.mark_node_event_completed(3));
  EXPECT_FALSE(unreachable.get_recent_notes_by_task(3));
  EXPECT_FALSE(unreachable.test_connection());
  const std::string text = log.text();
  EXPECT_NE(text.find("error:❌ Network error updating node event 3: "), std::string::npos);
  EXPECT_NE(text.find("error:❌ Network error getting task notes: "), std::string::npos);
  EXPECT_NE(text.find("error:❌ Supabase connection test error: "), std::string::npos);
  // Beyond reporting each failure, the key itself must not leak into any logged line.
  EXPECT_EQ(text.find(kKey), std::string::npos);
}

TEST_F(SupabaseStateServiceTest, DisabledInstanceMakesNoRequests) {
  SavedEnvironment saved;
  environment().unset("SUPABASE_URL");
  environment().unset("SUPABASE_ANON_KEY");
  // An empty URL with no environment to fall back on disables the store even though a key is
  // given.
  SupabaseStateService off("", kKey);
  LogCapture log;
  // Every operation answers false or nullopt without a request, and logs one debug line naming
  // what it would have done.
  EXPECT_FALSE(off.update_state_status("Launch", "completed"));
  EXPECT_FALSE(off.reset_all_states());
  EXPECT_FALSE(off.get_all_states());
  EXPECT_FALSE(off.update_node_event_status(5, "failed", "why"));
  EXPECT_FALSE(off.get_node_events_by_person("p"));
  EXPECT_FALSE(off.batch_update_node_events(json::array({{{"id", 1}, {"status", "x"}}})));
  EXPECT_FALSE(off.create_node_note(5, "x"));
  EXPECT_FALSE(off.get_node_notes_by_event(5));
  EXPECT_FALSE(off.get_recent_notes_by_task(5));
  EXPECT_FALSE(off.get_node_host_autopilot_info("p"));
  EXPECT_EQ(log.text(),
            "debug:Supabase disabled - would update Launch to completed\n"
            "debug:Supabase disabled - would reset all states to 'not started'\n"
            "debug:Supabase disabled - cannot fetch states\n"
            "debug:Supabase disabled - would update event 5 to failed\n"
            "debug:Supabase disabled - cannot fetch node events\n"
            "debug:Supabase disabled - would batch update 1 events\n"
            "debug:Supabase disabled - would create note for event 5\n"
            "debug:Supabase disabled - cannot fetch node notes\n"
            "debug:Supabase disabled - cannot fetch task notes\n"
            "debug:Supabase disabled - cannot fetch node host autopilot info\n");
}

TEST_F(SupabaseStateServiceTest, BatchUpdateGoesEntryByEntry) {
  auto svc = make();
  {
    LogCapture log;
    // The entry with id 0 is rejected with a warning showing its data, and only the other three
    // are sent. The message of e-2 is logged, and because not all four succeed the result is
    // false.
    EXPECT_FALSE(svc.batch_update_node_events(json::array({{{"id", 1}, {"status", "completed"}},
                                                           {{"id", 0}, {"status", "it's"}},
                                                           {{"id", "e-2"}, {"status", "failed"}, {"log_message", "m"}},
                                                           {{"id", 3}, {"status", "queued"}}})));
    EXPECT_EQ(pg_.request_count(), 3u);
    const std::string text = log.text();
    EXPECT_NE(text.find("warning:Invalid event update data: {'id': 0, 'status': \"it's\"}\n"), std::string::npos);
    EXPECT_NE(text.find("info:Node event e-2: m\n"), std::string::npos);
    EXPECT_TRUE(text.ends_with("info:✅ Batch updated 3/4 node events\n"));
  }
  pg_.clear_requests();
  // An empty batch sends nothing and answers true.
  EXPECT_TRUE(svc.batch_update_node_events(json::array()));
  EXPECT_EQ(pg_.request_count(), 0u);
  pg_.fail("PATCH", "node_event", {500, "x", "text/plain", 1});
  // One injected failure makes the batch false, yet the second entry is still sent.
  EXPECT_FALSE(svc.batch_update_node_events(json::array({{{"id", 1}, {"status", "a"}}, {{"id", 2}, {"status", "b"}}})));
  EXPECT_EQ(pg_.request_count(), 2u);  // a failure does not stop the rest
}

TEST_F(SupabaseStateServiceTest, OneInstanceServesManyThreads) {
  auto svc = make();
  std::vector<std::thread> threads;
  // Six threads write ten notes each through one store; all 60 rows must arrive.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&svc, t] {
      for (int i = 0; i < 10; ++i) svc.create_node_note(t * 100 + i, "note", json(nullptr), "p-1");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(pg_.rows("node_note").size(), 60u);
}

TEST_F(SupabaseStateServiceTest, LoadNodeIdsOverTheEnvironmentsProject) {
  SavedEnvironment saved;
  AutopilotConfig::set_node_ids("", "");
  environment().unset("SUPABASE_URL");
  environment().unset("SUPABASE_ANON_KEY");
  std::ostringstream out;
  // Without the connection variables, load_node_ids prints a warning to the given stream and
  // leaves the node id empty.
  AutopilotConfig::load_node_ids("p-1", out);
  EXPECT_EQ(out.str(), "⚠️  Cannot load node IDs - Supabase service not available\n");
  EXPECT_EQ(AutopilotConfig::node_id(), "");

  // Once the connection variables point at the fake server, the same call reads this row and sets
  // both ids from it.
  pg_.insert("node_host_autopilot", {{"person_id", "p-1"}, {"node_instance_id", "n-1"},
                                     {"node_host_autopilot_id", "h-1"}, {"created_at", "2025-01-01T00:00:00"}});
  environment().set("SUPABASE_URL", pg_.url());
  environment().set("SUPABASE_ANON_KEY", kKey);
  out.str("");
  AutopilotConfig::load_node_ids("p-1", out);
  EXPECT_EQ(out.str(), "✅ Loaded node IDs from database: NODE_ID=n-1, NODE_HOST_AUTOPILOT_ID=h-1\n");
  EXPECT_EQ(AutopilotConfig::node_host_autopilot_id(), "h-1");
  // Clears the loaded ids so later tests start without them.
  AutopilotConfig::set_node_ids("", "");
}

TEST(StateDescriptions, ValuesMapToRowNames) {
  // Thirteen entries. A known value maps to its row description, and an unknown value comes back
  // unchanged.
  EXPECT_EQ(STATE_DESCRIPTIONS().size(), 13u);
  for (const auto& [value, description] :
       {std::pair{"launch", "Launch"}, {"get_conversation_history", "Get last N conversation history for each task"},
        {"create_system_event_reflection", "Create system event for Reflection"}, {"rest", "rest"},
        {"not_a_state", "not_a_state"}})
    EXPECT_EQ(get_state_description(value), description);
}

}  // namespace
}  // namespace vantrel
