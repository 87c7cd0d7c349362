/*
 * Checks the autopilot service's state machine against the fakes from AutopilotFixture: a store
 * whose writes are logged as short text lines, a scripted Orsivo service, a clock that records
 * sleeps instead of waiting, and captured printed lines. start_autopilot is run whole to pin the
 * exact order of store writes, delays, records and Orsivo requests, while single states are called
 * through their underscore methods to check one row or cache at a time. Table-driven tests reuse
 * one fixture, so store requests are cleared before each case is measured. The zone tests set the
 * user and server zones in config and the machine zone in the options, then read the computed
 * wait.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include <atomic>
#include <map>
#include <thread>

#include "autopilot/autopilot_state.hpp"
#include "autopilot/datetime_parse.hpp"
#include "autopilot_fixture.hpp"

namespace vantrel::test {
namespace {

using AutopilotServiceTest = AutopilotFixture;

// Seconds from `origin` to the ISO 8601 time `text`.
double seconds_after(const json& text, Clock::time_point origin) {
  // Returns -1e9 when the text does not parse or carries no offset, so a bad timestamp fails any
  // EXPECT_NEAR instead of passing by accident.
  const auto parsed = parse_datetime(text.get<std::string>());
  if (!parsed || !parsed->offset) return -1e9;
  // Subtracting the offset turns wall time into UTC: 02:00 at -06:00 gives 02:00 - (-6 h) = 08:00
  // UTC.
  const auto instant = date::sys_time<std::chrono::microseconds>(parsed->wall.time_since_epoch() - *parsed->offset);
  return std::chrono::duration<double>(instant - origin).count();
}


// One full cycle with a past-due queued event 11 and a completed event 12; no orchestrator is
// present, so event 11 is simulated.
TEST_F(AutopilotServiceTest, OneEngineCycleWritesTheStoreInItsFixedOrder) {
  // Event 11's 07:00 UTC time is already past at the 08:00 origin used below, so it runs without
  // waiting; event 12 is skipped because it is completed.
  script_created(json::array({event(11, 7, "queued", "2025-01-15T07:00:00+00:00"),
                              event(12, 7, "completed", nullptr)}));
  AutopilotService service(true, options());
  ASSERT_TRUE(service.has_state_store());
  ASSERT_FALSE(service.has_orchestrator());
  // Cleared after construction so that the store's connection test does not show up in
  // store_writes.
  pg_.clear_requests();
  // Real time is measured as well, so the check further down can show that the fake clock's sleeps
  // never really block.
  const auto wall_start = std::chrono::steady_clock::now();

  EXPECT_EQ(service.reset_autopilot(), (json{{"status", "reset"}, {"message", "Autopilot reset successfully"}}));
  EXPECT_EQ(service.start_autopilot(),
            (json{{"status", "success"}, {"message", "Data download initiated"}}));

  std::vector<std::string> want;
  // A reset writes one row per entry of kAutopilotStates and then one wildcard row.
  for (const auto& info : kAutopilotStates) {
    want.push_back(std::string("state:") + std::string(info.description) + ":not started:Session reset - " +
                   std::string(info.value) + " set to not started");
  }
  want.push_back("state:*:not started:Reset by autopilot engine");
  want.push_back("state:Launch:in progress:Autopilot server launching");
  // Each state writes "in progress", then any writes of its own work, then "completed" with its
  // result text.
  const auto step = [&](const char* d, const char* begin, const std::string& end, std::vector<std::string> inner = {}) {
    want.push_back(std::string("state:") + d + ":in progress:" + begin);
    for (auto& i : inner) want.push_back(i);
    want.push_back(std::string("state:") + d + ":completed:" + end);
  };
  step("Get Task list", "Retrieving task list", "Retrieved 2 tasks");
  step("Get Event workflows for each task", "Retrieving event workflows",
       "Retrieved 2 events from API: 1 queued, 1 skipped (completed)", {"event:11:queued"});
  step("Get Notes for each task", "Retrieving task notes", "Retrieved notes for 2 tasks");
  step("Get Updated account info", "Retrieving account information", "Account information retrieved");
  step("Get last N conversation history for each task", "Retrieving conversation history",
       "Conversation history system initialized for NODE_HOST_AUTOPILOT_ID: host-1");
  step("Get Current Schedule", "Retrieving current schedule", "Current schedule retrieved");
  step("Create events for each task", "Processing events for tasks",
       "Processed 2 task events from Orsivo API: 1 executable, 1 skipped (completed)");
  step("Create system event to update schedule", "Creating schedule update event", "Schedule update event created");
  step("Create system event to clean up memory", "Creating memory cleanup event",
       "Memory cleanup event created and API call completed for 1 days");
  step("Create system event for Reflection", "Creating reflection event", "Reflection event created");
  // The total of 5 counts the skipped event too: 1 Orsivo plus 3 system events executed, and 1
  // skipped.
  step("Execute events for the current session", "Executing current session events",
       "Processed 5 events: 4 executed (1 Orsivo, 3 system), 1 skipped (completed)",
       {"event:11:in progress", "event:11:completed"});
  want.push_back("state:rest:completed:Autopilot cycle completed successfully");
  want.push_back("state:Launch:completed:Autopilot server launched successfully");
  EXPECT_EQ(store_writes(), want);

  // The fixed delays, the simulated execution and the system events, all through the clock.
  EXPECT_EQ(clock_->sleeps(), (std::vector<double>{2.0, 1.0, 1.8, 4.3, 0.5, 0.7, 15.0, 0.3, 0.3, 0.3}));
  EXPECT_LT(std::chrono::steady_clock::now() - wall_start, std::chrono::seconds(10));

  EXPECT_EQ(service.get_current_state(), "rest");
  const json summary = service.get_session_summary();
  EXPECT_EQ(summary["data_cache_keys"],
            json::parse(R"(["tasks","events","workflows","notes","account_info","conversation_history",
                           "schedule","executable_workflows","skipped_workflows"])"));
  // The count is the queued event plus three system events; the completed event 12 never enters
  // the event list.
  EXPECT_EQ(summary["events_count"], 4);
  // This summary counts both API events, the skipped one included, grouped by task and by status.
  EXPECT_EQ(summary["node_events_summary"],
            json::parse(R"({"total":2,"by_task":{"7":2},"by_status":{"queued":1,"completed":1},"event_ids":[11,12]})"));

  const json records = service.session_data()["executed_events"];
  ASSERT_EQ(records.size(), 4u);
  const json& task = records[0];
  std::vector<std::string> keys;
  for (const auto& item : task.items()) keys.push_back(item.key());
  // The expected order is not alphabetical, so it only matches if the record keeps its keys in
  // insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"event_id", "summary", "description", "task_id", "map_node_id",
                                            "scheduled_execution_time", "actual_execution_start",
                                            "actual_execution_end", "status", "source", "orchestrator_response",
                                            "execution_method"}));
  EXPECT_EQ(task["orchestrator_response"], "Simulated execution completed for: Event 11");
  EXPECT_EQ(task["execution_method"], "simulation");
  // Started after the 10.3 s of fixed delays, ended after the 15 s simulation.
  EXPECT_NEAR(seconds_after(task["actual_execution_start"], utc_time(2025, 1, 15, 8)), 10.3, 1e-5);
  // 10.3 s of fixed delays plus the 15 s simulation gives the 25.3 s end.
  EXPECT_NEAR(seconds_after(task["actual_execution_end"], utc_time(2025, 1, 15, 8)), 25.3, 1e-5);
  EXPECT_EQ(records[1]["event_id"], "schedule_update_event");
  EXPECT_EQ(records[2]["event_id"], "memory_cleanup_event");
  EXPECT_EQ(records[3]["action"], "reflection");
  EXPECT_EQ(records[3]["source"], "system");

  const json events = service.events();
  // Index 2 is the memory cleanup event; its day count of 1 matches the "for 1 days" row text
  // above.
  EXPECT_EQ(events[2]["cleanup_days"], 1);
  EXPECT_EQ(events[2]["api_call"], "completed");

  // The Orsivo requests: generation with its body, conversation set-up, clean-up.
  const auto seen = orsivo_.requests();
  // There are exactly three requests: event generation (POST with person and time_delta), chat
  // session set-up for host-1, and the cleanup DELETE.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, kEventsPath);
  EXPECT_EQ(json::parse(seen[0].body), (json{{"person_id", kPerson}, {"time_delta", 2}}));
  // The header carries the token as it is, with no scheme prefix.
  EXPECT_EQ(seen[0].header("Authorization"), "tok-test");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].path, "/node-chat/sessions/autopilot/host-1");
  EXPECT_EQ(seen[2].method, "DELETE");

  for (const char* line : {"🚀 Launching autopilot server...",
                           "    ⏭️ Skipping completed event 12: Event 12", "    Task 7: 1 events queued for execution",
                           "      Task 7: 1 events ready for execution", "        - Event 11 (ID: 11) (status: queued)",
                           "    1. Event ID 11 (Task 7, Node map-11) at 2025-01-15T07:00:00+00:00: Event 11 (execute now)",
                           "    ⚡ Execution time reached, executing immediately...",
                           "    🎭 Simulating event execution (orchestrator not available)",
                           "  🔧 Executing system event: memory_cleanup_event - cleanup_memory",
                           "        • Orsivo events: 1 (scheduled execution)", "          - Simulation execution: 1",
                           "        • System events: 3", "      - Skipped events: 1 (already completed)",
                           "    📈 Timing accuracy: 1 events executed at scheduled times",
                           "😴 Autopilot entering rest state..."}) {
    EXPECT_TRUE(printed(line)) << line;
  }

  // A reset empties everything again.
  service.reset_autopilot();
  const json after = service.get_session_summary();
  // After a reset the summary has no event_ids key at all, unlike the filled summary above.
  EXPECT_EQ(after["current_state"], "launch");
  EXPECT_EQ(after["data_cache_keys"], json::array());
  EXPECT_EQ(after["events_count"], 0);
  EXPECT_EQ(after["node_events_summary"], json::parse(R"({"total":0,"by_task":{},"by_status":{}})"));
}

// No store and an orchestrator factory that throws: construction logs the failure and falls back
// to simulation, and the cycle still passes through every state.
TEST_F(AutopilotServiceTest, WithoutStoreOrOrchestratorTheRunStillWalksEveryState) {
  AutopilotConfig::set_node_ids("node-1", "host-1");  // a node, but the orchestrator cannot be made
  // A failed event is still executed; only completed events are skipped. Its 2020 time is long
  // past, so it runs at once.
  script_created(json::array({event(1, 3, "failed", "2020-01-01T00:00:00")}));
  auto o = options();
  o.orchestrator_factory = []() -> std::shared_ptr<OrchestratorService> {
    throw std::runtime_error("ORSIVO_TOKEN environment variable is required");
  };
  LogCapture log("autopilot_service");
  AutopilotService service(false, o);
  EXPECT_FALSE(service.has_state_store());
  EXPECT_FALSE(service.has_orchestrator());
  const std::string logged = log.text();
  EXPECT_NE(logged.find("📍 Supabase state tracking disabled"), std::string::npos);
  EXPECT_NE(logged.find("warning:⚠️ Failed to initialize Orchestrator service: ORSIVO_TOKEN environment variable is required"),
            std::string::npos);
  EXPECT_NE(logged.find("🎭 Event execution: Simulation mode"), std::string::npos);

  service.start_autopilot();
  // With the store disabled, not one store request is made during the whole cycle.
  EXPECT_EQ(pg_.request_count(), 0u);
  EXPECT_EQ(service.get_current_state(), "rest");
  EXPECT_EQ(service.session_data()["executed_events"][0]["execution_method"], "simulation");
  // Each state's own line, in table order.
  const std::vector<std::string> heads{"🚀 Launching", "📋 Getting task list", "🔄 Getting event workflows",
                                       "📝 Getting notes", "👤 Getting updated", "💬 Getting last N",
                                       "📅 Getting current schedule", "🎯 Processing events", "📊 Creating system",
                                       "🧹 Creating system", "🤔 Creating system", "⚡ Executing events",
                                       "😴 Autopilot entering rest"};
  // at moves forward only when the next expected head starts a line, so the heads must appear in
  // this order. The three "Creating system" heads are told apart by their leading symbols.
  std::size_t at = 0;
  for (const auto& line : lines_) {
    if (at < heads.size() && line.rfind(heads[at], 0) == 0) ++at;
  }
  EXPECT_EQ(at, heads.size());
}

// A store whose read of autopilot_state fails during construction is dropped, and so is one whose
// factory throws; each logs its own warning.
TEST_F(AutopilotServiceTest, ConstructionDropsAStoreThatFailsItsTest) {
  pg_.fail("GET", "autopilot_state");
  LogCapture log("autopilot_service");
  AutopilotService service(true, options());
  EXPECT_FALSE(service.has_state_store());
  EXPECT_NE(log.text().find("warning:⚠️ Supabase connection failed - state tracking disabled"), std::string::npos);

  auto o = options();
  o.state_store_factory = []() -> std::shared_ptr<SupabaseStateService> { throw std::runtime_error("boom"); };
  AutopilotService second(true, o);
  EXPECT_FALSE(second.has_state_store());
  EXPECT_NE(log.text().find("warning:⚠️ Failed to initialize Supabase service: boom"), std::string::npos);
}

// One table case: the creation POST's status and body, the listing reply used as a fallback, the
// expected row text, the cache list sizes and the queue writes.
struct WorkflowCase {
  const char* name;
  int create_status;
  std::string create_body;
  json listing;  // null: the listing route is not scripted (404)
  std::string row;
  std::size_t workflows, executable, skipped;
  std::vector<std::string> queued;
  // False when the state stops before writing the executable and skipped lists, as the two error
  // cases do.
  bool derived_lists = true;  // executable/skipped keys written
};

// Each case scripts the creation reply and either a listing or a failing listing, runs only the
// workflow state, and compares the row, the cache lists, the events and the queue writes.
TEST_F(AutopilotServiceTest, EventWorkflowsFromCreationOrListing) {
  const json mine = event(21, 5, "in progress", nullptr);
  json theirs = event(22, 5, "queued", nullptr);
  // The listing is filtered by person, so this event is dropped and only mine remains.
  theirs["person_id"] = "someone-else";
  const json three = json::array({event(1, 7, "queued", nullptr), event(2, 7, "completed", nullptr),
                                  event(3, 9, "failed", nullptr)});
  json no_id = event(0, 4, "queued", nullptr);
  // Without an id the event still counts as executable but gets no queue write.
  no_id.erase("id");
  const std::vector<WorkflowCase> cases{
      {"three created, one completed", 200, json{{"success", true}, {"data", {{"created", three}}}}.dump(), nullptr,
       "Retrieved 3 events from API: 2 queued, 1 skipped (completed)", 3, 2, 1, {"event:1:queued", "event:3:queued"}},
      {"none created, listing filtered by person", 200, R"({"success": true, "data": {"created": []}})",
       json::array({mine, theirs}), "Retrieved 1 events from API: 1 queued, 0 skipped (completed)", 1, 1, 0,
       {"event:21:queued"}},
      {"none created, listing fails", 200, R"({"success": true})", nullptr,
       "No workflow events found - both create and fetch returned empty", 0, 0, 0, {}},
      {"all completed", 200,
       json{{"success", true}, {"data", {{"created", {event(4, 1, "completed", nullptr)}}}}}.dump(), nullptr,
       "No workflow events found - both create and fetch returned empty", 1, 0, 1, {}},
      {"event without id is not queued", 200,
       json{{"success", true}, {"data", {{"created", {no_id}}}}}.dump(), nullptr,
       "Retrieved 1 events from API: 1 queued, 0 skipped (completed)", 1, 1, 0, {}},
      {"unsuccessful without message", 200, R"({"success": false})", nullptr, "API error: Unknown error", 0, 0, 0,
       {}, false},
      {"server error", 500, R"({"detail": "x"})", nullptr, "API call failed with status 500", 0, 0, 0, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orsivo_.reply("POST", kEventsPath, {c.create_status, c.create_body});
    // A null listing is answered with a 500, so the fallback fetch fails too.
    if (!c.listing.is_null()) {
      orsivo_.reply_json("GET", kListPath, c.listing);
    } else {
      orsivo_.reply("GET", kListPath, {500, "down"});
    }
    AutopilotService service(true, options());
    // Cleared after construction so that the queue writes below come from this case alone.
    pg_.clear_requests();
    service._get_event_workflows_for_each_task();
    EXPECT_EQ(row_text("Get Event workflows for each task"), c.row);
    const json cache = service.data_cache();
    EXPECT_EQ(cache.value("workflows", json::array()).size(), c.workflows);
    EXPECT_EQ(cache.contains("executable_workflows"), c.derived_lists);
    EXPECT_EQ(cache.value("executable_workflows", json::array()).size(), c.executable);
    EXPECT_EQ(cache.value("skipped_workflows", json::array()).size(), c.skipped);
    // The service's event list holds exactly the executable events.
    EXPECT_EQ(service.events().size(), c.executable);
    std::vector<std::string> queued;
    for (const auto& w : store_writes()) {
      if (w.rfind("event:", 0) == 0) queued.push_back(w);
    }
    EXPECT_EQ(queued, c.queued);
  }
}

// With an empty person id every Orsivo-backed state writes a "not configured" row and sends no
// request.
TEST_F(AutopilotServiceTest, OrsivoStatesWithoutConfigurationMakeNoRequest) {
  AutopilotConfig::set_person_id("");
  AutopilotService service(true, options());
  service._get_event_workflows_for_each_task();
  service._get_conversation_history();
  service._create_system_event_to_cleanup_memory();
  EXPECT_EQ(orsivo_.request_count(), 0u);
  for (const char* d : {"Get Event workflows for each task", "Get last N conversation history for each task",
                        "Create system event to clean up memory"}) {
    EXPECT_EQ(row_text(d), "Failed - Orsivo API not configured") << d;
  }

  AutopilotConfig::set_person_id(kPerson);
  // The person id is set back first, so the failure that follows comes from the empty host id
  // alone.
  AutopilotConfig::set_node_ids("", "");
  service._get_conversation_history();
  EXPECT_EQ(row_text("Get last N conversation history for each task"),
            "Failed - NODE_HOST_AUTOPILOT_ID not configured");
  EXPECT_EQ(orsivo_.request_count(), 0u);
}

// A cleanup-day count of 0 goes into both the DELETE path and the row text. When the cleanup call
// fails, no cleanup event is added, while the schedule and reflection events still are.
TEST_F(AutopilotServiceTest, CleanupDaysAndFailure) {
  configure({{"AUTOPILOT_CLEANUP_DAYS", 0}});
  orsivo_.reply_json("DELETE", "/node-task-events/cleanup/0", json::object());
  {
    AutopilotService service(true, options());
    service._create_system_event_to_cleanup_memory();
    EXPECT_EQ(row_text("Create system event to clean up memory"),
              "Memory cleanup event created and API call completed for 0 days");
    EXPECT_EQ(service.events()[0]["cleanup_days"], 0);
  }
  orsivo_.reply("DELETE", "/node-task-events/cleanup/0", {500, "oops"});
  {
    AutopilotService service(true, options());
    service._create_system_event_to_update_schedule();
    service._create_system_event_to_cleanup_memory();
    service._create_system_event_for_reflection();
    EXPECT_EQ(row_text("Create system event to clean up memory"), "API call failed with status 500");
    const json events = service.events();
    // Only two events remain: the failed cleanup left no event between schedule_update_event and
    // reflection_event.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["id"], "schedule_update_event");
    EXPECT_EQ(events[1]["id"], "reflection_event");
    EXPECT_TRUE(printed("  ❌ Cleanup API call failed with status 500"));
  }
}

// Events are grouped by task in the order each task first appears: task 7 comes first because of
// event 1. Within a task the original order holds, and the completed D is left out.
TEST_F(AutopilotServiceTest, TaskReportGroupsByTaskInFirstAppearanceOrder) {
  script_created(json::array({event(1, 7, "queued", nullptr, "A"), event(2, 9, "queued", nullptr, "B"),
                              event(3, 7, "failed", nullptr, "C"), event(4, 9, "completed", nullptr, "D")}));
  AutopilotService service(true, options());
  service._get_event_workflows_for_each_task();
  lines_.clear();
  service._create_events_for_each_task();
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "🎯 Processing events for each task...", "  📋 Processing workflow events from Orsivo API:",
                        "    📊 Total events retrieved: 4", "    ⏭️ Already completed (skipped): 1",
                        "    ⚡ Ready for execution: 3", "      Task 7: 2 events ready for execution",
                        "        - A (ID: 1) (status: queued)", "        - C (ID: 3) (status: failed)",
                        "      Task 9: 1 events ready for execution", "        - B (ID: 2) (status: queued)"}));
  EXPECT_EQ(row_text("Create events for each task"),
            "Processed 4 task events from Orsivo API: 3 executable, 1 skipped (completed)");

  // A service whose workflow state never ran has an empty cache, which prints the warning and
  // writes the "no events" row.
  AutopilotService empty(true, options());
  empty._create_events_for_each_task();
  EXPECT_TRUE(printed("  ⚠️ No workflow events found to process"));
  EXPECT_EQ(row_text("Create events for each task"), "No task events found from Orsivo API");
}

// Events are sorted by their time text, and an event with no time comes first. "09:00:00-06:00"
// sorts before "10:00:00+00:00" even though it is 15:00 UTC.
TEST_F(AutopilotServiceTest, ExecutionOrderIsByTimeTextAndWaitsFollowTheClock) {
  // Handled in text order although the "-06:00" time is the later moment.
  script_created(json::array({event(1, 2, "queued", "2025-01-15T10:00:00+00:00"),
                              event(2, 2, "queued", "2025-01-15T09:00:00-06:00"),
                              event(3, 2, "queued", nullptr)}));
  AutopilotService service(false, options());
  service._get_event_workflows_for_each_task();
  clock_->set(utc_time(2025, 1, 15, 8));
  service._execute_events_for_current_session();
  EXPECT_EQ(printed_starting("    1. "), (std::vector<std::string>{
                                             "    1. Event ID 3 (Task 2, Node map-3) at No time: Event 3"}));
  // From 08:00 UTC, 09:00 at -06:00 is 15:00 UTC, which is 7 h or 25200 s away.
  EXPECT_TRUE(printed("    2. Event ID 2 (Task 2, Node map-2) at 2025-01-15T09:00:00-06:00: Event 2 (wait: 25200.0s)"));
  // 10:00 UTC is 2 h, or 7200 s, after 08:00.
  EXPECT_TRUE(printed("    3. Event ID 1 (Task 2, Node map-1) at 2025-01-15T10:00:00+00:00: Event 1 (wait: 7200.0s)"));
  EXPECT_EQ(printed_starting("  🎯 Executing Orsivo event:"),
            (std::vector<std::string>{"  🎯 Executing Orsivo event: 3 - Event 3", "  🎯 Executing Orsivo event: 2 - Event 2",
                                      "  🎯 Executing Orsivo event: 1 - Event 1"}));
  EXPECT_TRUE(printed("    ⏰ Waiting 7.00 hours until scheduled execution time..."));
  // After the 15:00 UTC event the 10:00 UTC one is past due and runs at once.
  EXPECT_EQ(printed_starting("    ⚡ Execution time reached").size(), 1u);
  // Only the two timed events print a scheduled time; event 3 has none.
  EXPECT_EQ(printed_starting("    Scheduled for:").size(), 2u);
  const json records = service.session_data()["executed_events"];
  ASSERT_EQ(records.size(), 3u);
  // The wait runs up to the target time itself, so event 2 starts at exactly 15:00 even after
  // event 3's simulated 15 s.
  EXPECT_NEAR(seconds_after(records[1]["actual_execution_start"], utc_time(2025, 1, 15, 15)), 0, 1e-5);
  EXPECT_TRUE(records[0]["scheduled_execution_time"].is_null());
}

// A 90 s wait is made of shrinking steps: six 5 s steps take it from 90 to 60 s, fifty 1 s steps
// to 10 s, about ninety 0.1 s steps to 1 s, and about a hundred 0.01 s steps to zero.
TEST_F(AutopilotServiceTest, TheWaitStepsDownAsTheTimeNears) {
  AutopilotService service(false, options());
  clock_->set(utc_time(2025, 1, 15, 8));
  EXPECT_TRUE(service._wait_until_execution_time("2025-01-15T08:01:30Z", "e1"));
  EXPECT_TRUE(printed("    ⏰ Waiting 1.50 minutes until scheduled execution time..."));
  EXPECT_TRUE(printed("    ✅ Wait period completed, executing now..."));
  const auto sleeps = clock_->sleeps();
  std::map<double, int> count;
  for (double s : sleeps) ++count[s];
  EXPECT_EQ(count[5.0], 6);
  EXPECT_EQ(count[1.0], 50);
  // The tolerance of one step allows for rounding as the small floating steps add up.
  EXPECT_NEAR(count[0.1], 90, 1);
  EXPECT_NEAR(count[0.01], 100, 1);
  EXPECT_LT(std::chrono::abs(clock_->now() - utc_time(2025, 1, 15, 8, 1, 30)), std::chrono::microseconds(2));

  lines_.clear();
  // A target only 0.5 s ahead counts as reached, so nothing is waited.
  EXPECT_TRUE(service._wait_until_execution_time("2025-01-15T08:01:30.500Z", "e2"));
  EXPECT_EQ(lines_, (std::vector<std::string>{"    ⚡ Execution time reached, executing immediately..."}));
}

TEST_F(AutopilotServiceTest, AStopEndsTheWaitForAnEventsTime) {
  auto o = options();
  int asked = 0;
  // The callback is asked before each step and reports a stop on its fourth call.
  o.wait_interrupted = [&] { return ++asked > 3; };  // the engine stops during the fourth step
  AutopilotService service(false, o);
  clock_->set(utc_time(2025, 1, 15, 8));
  EXPECT_FALSE(service._wait_until_execution_time("2025-01-15T09:00:00Z", "e1"));
  // Three 5 s steps ran before the stop, and the wait then returns false without printing that it
  // completed.
  EXPECT_EQ(clock_->sleeps(), (std::vector<double>{5.0, 5.0, 5.0}));
  EXPECT_FALSE(printed("    ✅ Wait period completed, executing now..."));
}

// user_zone and server_zone go into config; machine_zone becomes the zone the service treats as
// local.
struct WaitCase {
  const char* name;
  const char* user_zone;
  const char* server_zone;
  const char* machine_zone;
  Clock::time_point now;
  const char* text;
  double seconds;
};

// Each case states a zone set-up, the current time and the scheduled text, along with the expected
// wait in seconds. Waits already in the past, and any text that will not parse, give 0.
TEST_F(AutopilotServiceTest, WaitTimeFollowsTheZoneRules) {
  const std::vector<WaitCase> cases{
      {"Chicago wall time on a UTC server", "America/Chicago", "UTC", "UTC", utc_time(2025, 1, 15, 14),
       "2025-01-15T09:00:00", 3600},
      {"an offset is used unchanged", "America/Chicago", "UTC", "UTC", utc_time(2025, 1, 15, 14),
       "2025-01-15T09:00:00+00:00", 0},
      {"written form", "America/Chicago", "UTC", "UTC", utc_time(2025, 1, 15, 14), "January 15, 2025 9:00 AM", 3600},
      {"summer time in Chicago", "America/Chicago", "UTC", "UTC", utc_time(2025, 7, 1, 13), "2025-07-01T09:00:00", 3600},
      {"skipped hour takes standard time", "America/Chicago", "UTC", "UTC", utc_time(2025, 3, 9, 7),
       "2025-03-09T02:30:00", 5400},
      {"repeated hour takes standard time", "America/Chicago", "UTC", "UTC", utc_time(2025, 11, 2, 6),
       "2025-11-02T01:30:00", 5400},
      {"server not UTC: the machine's current offset", "America/Chicago", "America/Denver", "America/Denver",
       utc_time(2025, 7, 1, 12), "2025-01-15T09:00:00", 0},
      // -07:00 in force now, although 1 July has -06:00.
      {"machine offset now, not at the date", "UTC", "UTC", "America/Denver", utc_time(2025, 1, 15, 12),
       "2025-07-01T09:00:00", 167 * 86400 + 4 * 3600},
      {"past by two hours", "America/Chicago", "UTC", "UTC", utc_time(2025, 1, 15, 17), "2025-01-15T09:00:00", 0},
      {"within one second", "America/Chicago", "UTC", "UTC", utc_time(2025, 1, 15, 14), "2025-01-15T14:00:00.500Z", 0},
      {"unreadable", "America/Chicago", "UTC", "UTC", utc_time(2025, 1, 15, 14), "soon-ish", 0},
      {"empty", "America/Chicago", "UTC", "UTC", utc_time(2025, 1, 15, 14), "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configure({{"AUTOPILOT_USER_TIMEZONE", c.user_zone}, {"AUTOPILOT_SERVER_TIMEZONE", c.server_zone}});
    // local_zone is replaced per case so the machine zone can differ from the configured server
    // zone.
    auto o = options(false);
    o.local_zone = date::locate_zone(c.machine_zone);
    AutopilotService service(false, o);
    clock_->set(c.now);
    EXPECT_NEAR(service._calculate_wait_time(std::string(c.text)), c.seconds, 1e-6);
  }
  // The machine-offset cases with a wait: Denver is at -06:00 in July, so 09:00 is 15:00 UTC
  // even for a January date; and -07:00 in January for a July date.
  configure({{"AUTOPILOT_USER_TIMEZONE", "America/Chicago"}, {"AUTOPILOT_SERVER_TIMEZONE", "America/Denver"}});
  auto o = options(false);
  o.local_zone = date::locate_zone("America/Denver");
  AutopilotService service(false, o);
  clock_->set(utc_time(2025, 1, 15, 12));
  // 09:00 at Denver's January offset of -07:00 is 16:00 UTC, 4 h after 12:00.
  EXPECT_NEAR(service._calculate_wait_time(std::string("2025-01-15T09:00:00")), 14400, 1e-6);
  clock_->set(utc_time(2025, 7, 1, 12));
  // 09:00 at Denver's July offset of -06:00 is 15:00 UTC, 3 h after 12:00.
  EXPECT_NEAR(service._calculate_wait_time(std::string("2025-07-01T09:00:00")), 10800, 1e-6);

  LogCapture log("autopilot_service");
  // A date that will not parse gives a wait of 0 and logs a warning.
  EXPECT_EQ(service._calculate_wait_time(std::string("32/13/2025")), 0);
  EXPECT_NE(log.text().find("warning:Failed to parse execution time '32/13/2025' with timezone awareness: "),
            std::string::npos);
}

TEST_F(AutopilotServiceTest, NotesSectionCutsLongNotesAndRewritesTimes) {
  AutopilotService service(false, options(false));
  // Both an empty array and null give an empty section.
  EXPECT_EQ(service._format_historical_notes(json::array()), "");
  EXPECT_EQ(service._format_historical_notes(nullptr), "");
  const std::string long_note(600, 'x');
  const json notes = json::array({{{"id", 1}, {"created_at", "2025-01-14T10:05:03.123456+00:00"}, {"event_id", 9},
                                   {"note", long_note}},
                                  {{"id", 2}, {"created_at", "not a time"}, {"note", "é short"}},
                                  {{"id", 3}, {"event_id", "e-3"}}});
  const std::string rule(50, '=');
  // Notes over 500 characters are cut to 500 plus a marker. A readable time becomes "YYYY-MM-DD
  // HH:MM:SS UTC", while an unreadable one is kept as it stands. A missing event id shows as
  // Unknown, a missing time as "Unknown time", and a missing note as empty text.
  EXPECT_EQ(service._format_historical_notes(notes),
            "HISTORICAL CONTEXT:\nPrevious actions and responses for this task:\n" + rule +
                "\n\n[1] Event 9 - 2025-01-14 10:05:03 UTC:\n" + std::string(500, 'x') + "... [truncated]" +
                "\n\n[2] Event Unknown - not a time:\né short" + "\n\n[3] Event e-3 - Unknown time:\n\n" + rule +
                "\nEND HISTORICAL CONTEXT\n");
}

TEST_F(AutopilotServiceTest, ConversationSectionPutsTheOldestFirst) {
  AutopilotService service(false, options(false));
  EXPECT_EQ(service._format_conversation_history(json::array()), "");
  // 301 code points of two bytes each: cut by characters, not bytes.
  std::string long_message;
  for (int i = 0; i < 301; ++i) long_message += "é";
  std::string cut;
  for (int i = 0; i < 300; ++i) cut += "é";
  // The rows come newest first, and the section reverses them so the 09:00 message becomes [1].
  const json newest_first = json::array({
      {{"created_at", "2025-01-14T12:00:00Z"}, {"initiator_id", "n-1"}, {"recipient_id", "p-1"}, {"message", long_message}},
      {{"created_at", "2025-01-14T11:00:00Z"}, {"initiator_id", ""}, {"message", nullptr}},
      {{"initiator_id", "p-1"}, {"recipient_id", "Unknown"}, {"message", json::array()}},
      {{"created_at", "2025-01-14T09:00:00"}, {"initiator_id", "p-1"}, {"recipient_id", "n-1"}, {"message", 42}},
  });
  const std::string rule(50, '=');
  // A number is shown as its text. An empty array gives "[Empty message]" and null gives "[Message
  // content unavailable]". An empty initiator shows as Unknown, and a recipient that is missing or
  // "Unknown" drops the arrow. A time without a zone is read as UTC.
  EXPECT_EQ(service._format_conversation_history(newest_first),
            "CONVERSATION HISTORY:\nRecent conversations for this task:\n" + rule +
                "\n\n[1] User (p-1) → n-1 - 2025-01-14 09:00:00 UTC:\n42" +
                "\n\n[2] User (p-1) - Unknown time:\n[Empty message]" +
                "\n\n[3] Unknown - 2025-01-14 11:00:00 UTC:\n[Message content unavailable]" +
                "\n\n[4] User (n-1) → p-1 - 2025-01-14 12:00:00 UTC:\n" + cut + "... [truncated]\n" + rule +
                "\nEND CONVERSATION HISTORY\n");
}

// Without a reset, events left over from run one are carried into run two and run again as system
// events.
TEST_F(AutopilotServiceTest, SecondRunWithoutResetTreatsLeftoversAsSystemEvents) {
  script_created(json::array({event(5, 1, "queued", nullptr)}));
  AutopilotService service(false, options());
  service.start_autopilot();
  script_created(json::array({event(5, 1, "in progress", nullptr)}));
  service.start_autopilot();
  const json records = service.session_data()["executed_events"];
  // Run two: its own task event, then the first run's copy of it and three system events,
  // then its own three system events.
  ASSERT_EQ(records.size(), 8u);
  EXPECT_EQ(records[0]["source"], "orsivo_api");
  // The left-over copy of event 5 keeps its numeric id but is run as a system action.
  EXPECT_EQ(records[1]["event_id"], 5);
  EXPECT_EQ(records[1]["action"], "system action");
  EXPECT_EQ(records[2]["event_id"], "schedule_update_event");
  EXPECT_EQ(service.events().size(), 8u);
  EXPECT_EQ(service.get_current_state(), "rest");
}

// A second thread reads the state until the run ends. Each value it reads must name a known state,
// so a half-written value would fail the test.
TEST_F(AutopilotServiceTest, CurrentStateCanBeReadWhileARunIsUnderWay) {
  script_created(json::array());
  AutopilotService service(false, options());
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      const std::string s = service.get_current_state();
      EXPECT_TRUE(state_from_value(s).has_value()) << s;
    }
  });
  service.start_autopilot();
  done = true;
  reader.join();
  EXPECT_EQ(service.get_current_state(), "rest");
}

}  // namespace
}  // namespace vantrel::test
