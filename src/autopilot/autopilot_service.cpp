/*
 * Runs one autopilot cycle as a fixed chain of states on the calling thread: start_autopilot
 * launches, resets the cache, gathers data, creates system events, executes the events in
 * execution_time order and ends in REST. Along the way the service fills data_cache_, events_ and
 * session_data_, all guarded by data_mutex_, and stores the running step in the atomic
 * current_state_ so other threads can read it. Each state reports "in progress" and "completed" to
 * an optional state store, and that reporting does nothing when no store connected. Every pause
 * goes through clock_, so a test clock can run a whole cycle without real waiting. Events are sent
 * to an optional orchestrator, or simulated when there is none.
 */
#include "autopilot/autopilot_service.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include <spdlog/fmt/fmt.h>

#include "autopilot/datetime_parse.hpp"
#include "config/autopilot_config.hpp"
#include "core/log.hpp"
#include "core/timestamp.hpp"
#include "core/url.hpp"
#include "services/orchestrator_service.hpp"
#include "services/python_repr.hpp"
#include "services/state_descriptions.hpp"
#include "services/supabase_state_service.hpp"

namespace vantrel {
namespace {

using std::chrono::duration;
using std::chrono::microseconds;
using std::chrono::seconds;

// Fetched again on each call; every helper and method below gets its logger this way instead of
// keeping a member.
std::shared_ptr<spdlog::logger> logger() { return get_logger("autopilot_service"); }

// A value as the console lines show it: texts bare, null as None, records in Python's form.
std::string text_of(const json& value) {
  // Strings come out without quotes, so a numeric id 7 and a string id "7" print the same in
  // console lines and in prompt texts.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_number()) return value.dump();
  return python_repr(value);
}

// The member `key`, or `fallback` when it is absent (a present null stays null).
json get_or(const json& record, const char* key, const json& fallback) {
  // Only objects are searched, so an array, null or number record gives `fallback`. Callers can
  // therefore pass any element of a reply list without checking its type first.
  if (record.is_object()) {
    if (const auto it = record.find(key); it != record.end()) return *it;
  }
  return fallback;
}

// Example: text_or({"id": null}, "id", "unknown") gives "None", because the member is present; the
// fallback is used only when the key is missing.
std::string text_or(const json& record, const char* key, const json& fallback) {
  return text_of(get_or(record, key, fallback));
}

// A missing key and a key holding null or an object both give an empty array, so every loop over a
// cache list can run without a type check.
json list_or_empty(const json& cache, const char* key) {
  const json value = get_or(cache, key, json::array());
  return value.is_array() ? value : json::array();
}

// Lengths and cuts count code points, not bytes.
std::size_t utf8_length(std::string_view s) {
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx). Example: "é" is the two
  // bytes C3 A9, of which only C3 counts, so the length is 1.
  std::size_t n = 0;
  for (const char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Cuts in front of the lead byte of code point number `count`+1, so a multi-byte character is
// never split. Example: "aéb" with count 2 reaches 'b' at byte 3 with seen == 2 and returns the
// 3-byte "aé". A text with `count` or fewer code points is returned whole.
std::string utf8_prefix(std::string_view s, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == count) return std::string(s.substr(0, i));
      ++seen;
    }
  }
  return std::string(s);
}

// `limit` counts code points, and the marker is added after the cut. A 301-point text with limit
// 300 therefore comes out as 300 points followed by the marker.
std::string truncated(const std::string& s, std::size_t limit) {
  if (utf8_length(s) <= limit) return s;
  return utf8_prefix(s, limit) + "... [truncated]";
}

// "2025-01-15 09:00:00 UTC" from the written fields of a stored time; unreadable texts stay.
std::string display_time(const json& created_at) {
  // Null gives "Unknown time". Other values go through text_of first, so a number is tried as a
  // date text too. Only whole hours, minutes and seconds are formatted, so any fraction of a
  // second is dropped.
  if (created_at.is_null()) return "Unknown time";
  const std::string text = text_of(created_at);
  const auto parsed = parse_datetime(text);
  if (!parsed) return text;
  const auto day = date::floor<date::days>(parsed->wall);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<microseconds> tod{parsed->wall - day};
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d} UTC", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                     tod.minutes().count(), tod.seconds().count());
}

// Turns any thrown object back into text. Exceptions not derived from std::exception become
// "unknown error", so the retry path in execute_task_event always has a message to report.
std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Raised inside the Orsivo states so that time-outs and request failures get their own texts.
struct RequestTimedOut : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Also thrown by parse_reply for a body that is not JSON, so such replies get the same "API call
// failed" text as transport failures.
struct RequestFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws instead of returning a discarded value, so callers inside a try block reach their
// RequestFailed handler.
json parse_reply(const HttpResult& reply) {
  json body = parse_json_or_discarded(reply.body);
  if (body.is_discarded()) throw RequestFailed("reply body is not valid JSON");
  return body;
}

}  // namespace

// Empty section strings are left out of the prompt by build_prompt. An absent session_id leaves
// out the session line and makes the orchestrator call go without a session.
struct AutopilotService::TaskContext {
  std::optional<std::string> session_id;
  std::string conversation_section;
  std::string notes_section;
};

// Store and orchestrator failures are caught and logged, so construction succeeds without them. A
// missing store turns every status update into a no-op, and a missing orchestrator turns execution
// into simulation.
AutopilotService::AutopilotService(bool enable_supabase, AutopilotServiceOptions options)
    : clock_(options.clock ? std::move(options.clock) : system_clock()),
      http_(options.http ? std::move(options.http) : default_http_client()),
      output_(std::move(options.output)),
      local_zone_(options.local_zone),
      wait_interrupted_(std::move(options.wait_interrupted)) {
  const auto log = logger();
  // The default sink writes each line to stdout and flushes it, so the console shows progress
  // during long waits.
  if (!output_) {
    output_ = [](std::string_view line) { std::cout << line << '\n' << std::flush; };
  }

  // The store is kept only when test_connection passes. Otherwise supabase_service_ stays null and
  // state tracking is off for the service's whole life.
  if (enable_supabase) {
    try {
      auto store = options.state_store_factory ? options.state_store_factory()
                                               : std::make_shared<SupabaseStateService>();
      // A factory that returns null is treated like a failed connection.
      if (store && store->test_connection()) {
        supabase_service_ = std::move(store);
        log->info("✅ Supabase state tracking enabled (autopilot_state + node_event)");
      } else {
        log->warn("⚠️ Supabase connection failed - state tracking disabled");
      }
    } catch (const std::exception& e) {
      log->warn("⚠️ Failed to initialize Supabase service: {}", e.what());
    }
  } else {
    log->info("📍 Supabase state tracking disabled");
  }

  try {
    // A throwing factory goes to the catch below and leaves orchestrator_service_ null, so events
    // are simulated.
    auto orchestrator = options.orchestrator_factory ? options.orchestrator_factory() : make_orchestrator_service();
    if (orchestrator) {
      orchestrator_service_ = std::move(orchestrator);
      log->info("✅ Orchestrator service enabled for event execution");
    } else {
      // A factory that yields nothing stands for a build without the orchestrator; the
      // warning is said once per process.
      static std::once_flag missing_warned;
      std::call_once(missing_warned,
                     [&] { log->warn("⚠️ OrchestratorService not available - event execution will be simulated"); });
      log->info("📍 Orchestrator service not available - using simulation");
    }
  } catch (const std::exception& e) {
    log->warn("⚠️ Failed to initialize Orchestrator service: {}", e.what());
  }

  // One settings snapshot is used for all the log lines below. Later methods read settings again
  // each time they run.
  const auto settings = AutopilotConfig::settings();
  std::ostringstream warnings;
  const AutopilotTimeZone user_zone = AutopilotConfig::get_user_timezone(warnings);
  {
    // The user-zone lookup writes its warnings to a stream. They are replayed here line by line
    // through print, so they reach the same output sink as the console lines.
    std::istringstream lines(warnings.str());
    for (std::string line; std::getline(lines, line);) print(line);
  }
  const AutopilotTimeZone server_zone = AutopilotConfig::get_server_timezone();
  // The report is the only thing guarded here: a failing zone conversion logs a warning and
  // construction goes on.
  try {
    // The machine's wall-clock reading taken as server-zone time, then shown in the user zone.
    const auto now = date::floor<microseconds>(clock_->now());
    const auto wall = date::make_zoned(machine_zone(), now).get_local_time();
    const auto wall_seconds = date::floor<seconds>(wall);
    const auto sub = wall - wall_seconds;
    // Flooring to seconds keeps to_sys on whole seconds; `sub` carries the dropped microseconds,
    // and they are added back to the user wall time.
    const auto instant = server_zone.to_sys(wall_seconds);
    const auto server_offset = server_zone.offset_at(instant);
    const auto user_offset = user_zone.offset_at(instant);
    const auto user_wall = user_zone.to_local(instant) + sub;
    log->info("AutopilotService initialized with timezone configuration:");
    log->info("  User timezone: {} ({})", settings.USER_TIMEZONE, user_zone.name());
    log->info("  Server timezone: {} ({})", settings.SERVER_TIMEZONE, server_zone.name());
    log->info("  Current server time: {}", format_iso(wall, server_offset));
    log->info("  Current user time: {}", format_iso(user_wall, user_offset));
  } catch (const std::exception& e) {
    log->warn("⚠️ Could not report the time zones: {}", e.what());
  }

  if (orchestrator_service_) {
    log->info("⚡ Event execution: Orchestrator service (Node ID: {})", settings.NODE_ID);
    log->info("📚 Historical context: {} recent notes per task", settings.ORCHESTRATOR_CONTEXT_NOTES);
  } else {
    log->info("🎭 Event execution: Simulation mode");
  }
  log->info("AutopilotService initialized");
}

AutopilotService::~AutopilotService() = default;

void AutopilotService::print(std::string_view line) const { output_(line); }

// `local_zone_` set through the options overrides the system zone. When the system zone cannot be
// determined, current_zone throws and UTC is used instead.
const date::time_zone* AutopilotService::machine_zone() const {
  if (local_zone_) return local_zone_;
  try {
    return date::current_zone();
  } catch (const std::exception&) {
    return date::locate_zone("UTC");
  }
}

// ---------------------------------------------------------------- public operations

json AutopilotService::start_autopilot() {
  // Runs the whole cycle, down to REST, before returning; the returned status is the one from
  // _download_data_into_cache.
  logger()->info("Starting autopilot finite state machine");
  return _launch_autopilot_server();
}

// current_state_ is atomic, so the state can be read from another thread without data_mutex_.
std::string AutopilotService::get_current_state() const { return std::string(state_value(current_state_.load())); }

// current_state is read before the lock is taken, so it can be one step apart from the cache
// contents it is returned with.
json AutopilotService::get_session_summary() const {
  json summary = json::object();
  // The counts below cover the whole "workflows" list, which includes events skipped as completed,
  // not just the executable ones.
  summary["current_state"] = get_current_state();
  std::lock_guard lock(data_mutex_);
  json keys = json::array();
  for (const auto& item : data_cache_.items()) keys.push_back(item.key());
  summary["data_cache_keys"] = keys;
  summary["events_count"] = events_.size();
  summary["session_data"] = session_data_;
  summary["node_events_summary"] = json();  // keeps the key order; filled below
  json workflows = list_or_empty(data_cache_, "workflows");
  json node_summary;
  {
    // Computed here rather than through _get_node_events_summary to hold the lock only once.
    json by_task = json::object();
    json by_status = json::object();
    json ids = json::array();
    for (const json& ev : workflows) {
      const json task = get_or(ev, "task_id", nullptr);
      // Only events with a truthy task_id are counted, keyed by their text. Example: task ids 1, 1
      // and "1" give {"1": 3}.
      if (json_truthy(task)) by_task[text_of(task)] = by_task.value(text_of(task), 0) + 1;
      const std::string status = text_or(ev, "status", "unknown");
      by_status[status] = by_status.value(status, 0) + 1;
      const json id = get_or(ev, "id", nullptr);
      if (json_truthy(id)) ids.push_back(id);
    }
    node_summary = {{"total", workflows.size()}, {"by_task", by_task}, {"by_status", by_status}};
    // "event_ids" appears only when there are workflows, and it leaves out events whose id is
    // missing or falsy.
    if (!workflows.empty()) node_summary["event_ids"] = ids;
  }
  summary["node_events_summary"] = node_summary;
  return summary;
}

// Goes through get_session_summary, which takes data_mutex_. Since std::mutex is not recursive,
// this must not be called while that lock is held.
json AutopilotService::_get_node_events_summary() const {
  return get_session_summary()["node_events_summary"];
}

// The store rows are set to "not started" before the state and caches are cleared, and
// reset_all_states runs last. It is the only place events_ and session_data_ are emptied.
json AutopilotService::reset_autopilot() {
  logger()->info("Resetting autopilot to initial state");
  // Sends one store update per entry of kAutopilotStates; the print below happens even when there
  // is no store.
  _reset_all_states_to_not_started();
  current_state_ = AutopilotState::LAUNCH;
  {
    std::lock_guard lock(data_mutex_);
    // A fresh object, so "workflows", "executable_workflows" and the other lists are gone until
    // the next cycle fills them; readers see them as empty through list_or_empty.
    data_cache_ = json::object();
    events_ = json::array();
    session_data_ = json::object();
  }
  // Runs after the per-state updates above, so whatever reset_all_states writes is what the store
  // holds at the end.
  if (supabase_service_) supabase_service_->reset_all_states();
  print("🔄 Autopilot reset to initial state");
  return {{"status", "reset"}, {"message", "Autopilot reset successfully"}};
}

// Rows are addressed by each state's description text, the same key _update_supabase_state uses.
void AutopilotService::_reset_all_states_to_not_started() {
  logger()->info("Resetting all states to 'not started'");
  if (supabase_service_) {
    // Each message uses the state's value text, while the row key is its description.
    for (const auto& info : kAutopilotStates) {
      supabase_service_->update_state_status(std::string(info.description), "not started",
                                             fmt::format("Session reset - {} set to not started", info.value));
    }
  }
  print("🔄 All states reset to 'not started'");
}

// Each accessor returns a copy taken under the lock, so callers get a snapshot that a running
// cycle cannot change under them.
json AutopilotService::data_cache() const {
  std::lock_guard lock(data_mutex_);
  return data_cache_;
}
json AutopilotService::events() const {
  std::lock_guard lock(data_mutex_);
  return events_;
}
json AutopilotService::session_data() const {
  std::lock_guard lock(data_mutex_);
  return session_data_;
}

// ---------------------------------------------------------------- status helpers

void AutopilotService::_update_supabase_state(AutopilotState state, const std::string& status,
                                              const std::optional<std::string>& log_message) {
  // No store means no-op. The row is found by the state's description, and an absent message is
  // sent as an empty string.
  if (!supabase_service_) return;
  supabase_service_->update_state_status(get_state_description(state_value(state)), status,
                                         log_message.value_or(""));
}
void AutopilotService::_mark_state_in_progress(AutopilotState state, const std::optional<std::string>& log_message) {
  _update_supabase_state(state, "in progress", log_message);
}
void AutopilotService::_mark_state_completed(AutopilotState state, const std::optional<std::string>& log_message) {
  _update_supabase_state(state, "completed", log_message);
}
// The id is passed on as JSON, so numeric and text ids reach the store unchanged.
void AutopilotService::_update_node_event_status(const json& event_id, const std::string& status,
                                                 const std::optional<std::string>& log_message) {
  if (!supabase_service_) return;
  supabase_service_->update_node_event_status(event_id, status, log_message.value_or(""));
}
void AutopilotService::_mark_node_event_in_progress(const json& event_id, const std::optional<std::string>& log_message) {
  _update_node_event_status(event_id, "in progress", log_message);
}
void AutopilotService::_mark_node_event_completed(const json& event_id, const std::optional<std::string>& log_message) {
  _update_node_event_status(event_id, "completed", log_message);
}
void AutopilotService::_mark_node_event_failed(const json& event_id, const std::optional<std::string>& log_message) {
  _update_node_event_status(event_id, "failed", log_message);
}

// ---------------------------------------------------------------- frame

json AutopilotService::_launch_autopilot_server() {
  // LAUNCH is marked completed only after the whole cycle below has returned, so its row stays "in
  // progress" for the entire cycle.
  print("🚀 Launching autopilot server...");
  logger()->info("State: LAUNCH - Launching autopilot server");
  _mark_state_in_progress(AutopilotState::LAUNCH, "Autopilot server launching");
  // Everything else in the cycle runs inside this call; if it throws, LAUNCH is never marked
  // completed.
  json result = _download_data_into_cache();
  // Reached only after REST has already been marked, so LAUNCH's row completes after REST's.
  _mark_state_completed(AutopilotState::LAUNCH, "Autopilot server launched successfully");
  return result;
}

// Despite the message, nothing is downloaded here: the cache is reset to empty lists and the rest
// of the cycle runs before returning.
json AutopilotService::_download_data_into_cache() {
  print("📥 Downloading data into local cache memory...");
  logger()->info("Downloading data into local cache memory");
  {
    // The key set is rebuilt every cycle. events_ is not touched, so events from earlier cycles
    // stay there unless reset_autopilot ran.
    std::lock_guard lock(data_mutex_);
    data_cache_ = json::object();
    data_cache_["tasks"] = json::array();
    data_cache_["events"] = json::array();
    data_cache_["workflows"] = json::array();
    data_cache_["notes"] = json::array();
    data_cache_["account_info"] = json::object();
    data_cache_["conversation_history"] = json::array();
    data_cache_["schedule"] = json::object();
  }
  // The three branches run one after another on this thread. The returned "initiated" status is
  // produced only after the whole cycle has finished.
  _transition_to_parallel_operations();
  return {{"status", "success"}, {"message", "Data download initiated"}};
}

// The order matters: event creation reads "executable_workflows" written by gathering, and
// execution reads events_, which both earlier branches append to.
void AutopilotService::_transition_to_parallel_operations() {
  print("🔄 Transitioning to parallel data processing operations...");
  logger()->info("Branching into parallel operations");
  // Each step sets current_state_ and its store row itself, so during the cycle the state follows
  // the order of these calls.
  _execute_data_gathering_branch();
  _execute_event_creation_branch();
  _execute_events_for_current_session();
}

// Task list, workflows, notes, account, conversation, schedule, in that order. Only the workflows
// and conversation steps call the remote API; the other four fill the cache with fixed values.
void AutopilotService::_execute_data_gathering_branch() {
  _get_task_list();
  // Swallows its own failures and returns an empty list, so a failing API never stops the branch.
  _get_event_workflows_for_each_task();
  _get_notes_for_each_task();
  _get_updated_account_info();
  _get_conversation_history();
  _get_current_schedule();
}

void AutopilotService::_execute_event_creation_branch() {
  _create_events_for_each_task();
  _create_system_event_to_update_schedule();
  _create_system_event_to_cleanup_memory();
  _create_system_event_for_reflection();
}

// ---------------------------------------------------------------- data gathering

namespace {

// The current clock time as machine-local wall time, kept to the microsecond; one-argument
// format_iso is used, as for every created_at and executed_at field.
std::string local_now_text(const Clock& clock, const date::time_zone* zone) {
  const auto now = date::floor<microseconds>(clock.now());
  return format_iso(date::make_zoned(zone, now).get_local_time());
}

}  // namespace

// Sleeps through the clock and then stores two fixed tasks; nothing is fetched. The sleep goes
// through clock_ so a test clock passes it without real waiting.
json AutopilotService::_get_task_list() {
  print("📋 Getting task list...");
  logger()->info("State: GET_TASK_LIST - Retrieving task list");
  current_state_ = AutopilotState::GET_TASK_LIST;
  _mark_state_in_progress(AutopilotState::GET_TASK_LIST, "Retrieving task list");
  // A fixed pause through the clock; the other fixed-data steps pause the same way for their own
  // durations.
  clock_->sleep_for(duration<double>(2.0));
  const json tasks = json::array({{{"id", 1}, {"name", "Task 1"}, {"priority", "high"}},
                                  {{"id", 2}, {"name", "Task 2"}, {"priority", "medium"}}});
  {
    std::lock_guard lock(data_mutex_);
    // Replaces the whole list each cycle.
    data_cache_["tasks"] = tasks;
  }
  _mark_state_completed(AutopilotState::GET_TASK_LIST, fmt::format("Retrieved {} tasks", tasks.size()));
  return tasks;
}

// Stores two fixed notes keyed by task_id; the notes used in prompts come from the store in
// gather_context, not from this list.
json AutopilotService::_get_notes_for_each_task() {
  print("📝 Getting notes for each task...");
  logger()->info("State: GET_NOTES - Retrieving task notes");
  current_state_ = AutopilotState::GET_NOTES;
  _mark_state_in_progress(AutopilotState::GET_NOTES, "Retrieving task notes");
  clock_->sleep_for(duration<double>(1.0));
  const json notes = json::array({{{"task_id", 1}, {"note", "Important task requiring immediate attention"}},
                                  {{"task_id", 2}, {"note", "Task with dependencies on external resources"}}});
  {
    std::lock_guard lock(data_mutex_);
    data_cache_["notes"] = notes;
  }
  _mark_state_completed(AutopilotState::GET_NOTES, fmt::format("Retrieved notes for {} tasks", notes.size()));
  return notes;
}

// Fixed account data; only last_login changes, taken from the clock in the machine zone.
json AutopilotService::_get_updated_account_info() {
  print("👤 Getting updated account info...");
  logger()->info("State: GET_UPDATED_ACCOUNT_INFO - Retrieving account information");
  current_state_ = AutopilotState::GET_UPDATED_ACCOUNT_INFO;
  _mark_state_in_progress(AutopilotState::GET_UPDATED_ACCOUNT_INFO, "Retrieving account information");
  clock_->sleep_for(duration<double>(1.8));
  json account = json::object();
  account["user_id"] = "12345";
  account["username"] = "autopilot_user";
  account["permissions"] = json::array({"read", "write", "execute"});
  // Written without an offset, like every time produced by local_now_text.
  account["last_login"] = local_now_text(*clock_, machine_zone());
  {
    std::lock_guard lock(data_mutex_);
    data_cache_["account_info"] = account;
  }
  _mark_state_completed(AutopilotState::GET_UPDATED_ACCOUNT_INFO, "Account information retrieved");
  return account;
}

// The schedule's current_time is read after the pause, so it is later than the time the step
// started.
json AutopilotService::_get_current_schedule() {
  print("📅 Getting current schedule...");
  logger()->info("State: GET_CURRENT_SCHEDULE - Retrieving current schedule");
  current_state_ = AutopilotState::GET_CURRENT_SCHEDULE;
  _mark_state_in_progress(AutopilotState::GET_CURRENT_SCHEDULE, "Retrieving current schedule");
  clock_->sleep_for(duration<double>(4.3));
  json schedule = json::object();
  schedule["current_time"] = local_now_text(*clock_, machine_zone());
  schedule["upcoming_events"] = json::array({"Event 1", "Event 2"});
  schedule["scheduled_tasks"] = json::array({"Scheduled Task 1", "Scheduled Task 2"});
  {
    std::lock_guard lock(data_mutex_);
    data_cache_["schedule"] = schedule;
  }
  _mark_state_completed(AutopilotState::GET_CURRENT_SCHEDULE, "Current schedule retrieved");
  return schedule;
}

// POSTs a create-events request, falls back to listing existing events when none are created, and
// splits the result into executable and skipped lists. The row is marked completed on every path,
// with the outcome in its message. Every failure returns an empty array rather than throwing.
json AutopilotService::_get_event_workflows_for_each_task() {
  constexpr auto kState = AutopilotState::GET_EVENT_WORKFLOWS;
  const auto log = logger();
  _enter_state(kState, "🔄 Getting event workflows for each task...", "Retrieving event workflows", "Retrieving event workflows");

  // Without configuration no request is sent and the cache keeps the empty lists
  // _download_data_into_cache set, so later steps find no events.
  if (!AutopilotConfig::is_orsivo_configured()) {
    log->error("Orsivo API not configured: Missing PERSON_ID or ORSIVO_TOKEN");
    _mark_state_completed(kState, "Failed - Orsivo API not configured");
    return json::array();
  }
  const auto settings = AutopilotConfig::settings();
  try {
    log->info("Making API call to Orsivo service for person ID: {}", settings.PERSON_ID);
    const HttpFields headers = AutopilotConfig::get_orsivo_headers();
    HttpRequest request;
    request.method = "POST";
    request.url = AutopilotConfig::get_orsivo_create_events_url();
    request.headers = headers;
    // The body carries the configured person id and a fixed time_delta value.
    request.set_json_body({{"person_id", settings.PERSON_ID}, {"time_delta", 2}});
    request.timeout_seconds = static_cast<double>(settings.ORSIVO_TIMEOUT);
    const HttpResult reply = http_->send(request);
    // A time-out is checked first so it gets its own handler and message instead of the general
    // failure text.
    if (reply.outcome == HttpOutcome::timed_out) throw RequestTimedOut(reply.error);
    if (!reply.completed()) throw RequestFailed(reply.error);
    if (reply.status != 200) {
      log->error("Orsivo API call failed with status {}: {}", reply.status, reply.body);
      _mark_state_completed(kState, fmt::format("API call failed with status {}", reply.status));
      return json::array();
    }
    // A body that is not JSON throws RequestFailed; valid JSON that is not an object falls through
    // to the generic handler below.
    const json body = parse_reply(reply);
    if (!body.is_object()) throw std::runtime_error("reply is not a JSON object");
    // A missing "success" counts as false. A missing, null or empty message is reported as
    // "Unknown error".
    if (!json_truthy(get_or(body, "success", false))) {
      const json message = get_or(body, "message", nullptr);
      const std::string text = json_truthy(message) ? text_of(message) : "Unknown error";
      log->error("Orsivo API returned unsuccessful response: {}", text);
      _mark_state_completed(kState, "API error: " + text);
      return json::array();
    }
    const json data = get_or(body, "data", json::object());
    if (!data.is_object()) throw std::runtime_error("'data' of the reply is not an object");
    // A missing "created" and a null one both become an empty list. Any other non-list type throws
    // to the generic handler, and nothing is written to the cache.
    json created = get_or(data, "created", json::array());
    // A present null is kept by get_or, so it has to be replaced here before the empty check
    // below.
    if (created.is_null()) created = json::array();
    if (!created.is_array()) throw std::runtime_error("'created' of the reply is not a list");

    // An empty create result triggers the GET listing. Its own failures come back as an empty
    // list, so this branch never throws.
    if (created.empty()) {
      log->info("No new events created by POST request, fetching existing events...");
      print("  📋 No new events created, checking for existing events...");
      json existing = _get_existing_node_events(headers);
      if (!existing.empty()) {
        created = std::move(existing);
        log->info("Retrieved {} existing events from Orsivo API", created.size());
        print(fmt::format("  📋 Found {} existing events", created.size()));
      } else {
        log->warn("No existing events found either");
        print("  ⚠️ No existing events found");
      }
    }

    json executable = json::array();
    json skipped = json::array();
    if (!created.empty()) {
      // Splits on status alone; only the text "completed" lands in `skipped`.
      std::tie(executable, skipped) = _filter_executable_events(created);
      log->info("Successfully retrieved {} workflow events from Orsivo API", created.size());
      print(fmt::format("  📋 Retrieved {} workflow events from API", created.size()));
      if (!skipped.empty()) {
        print(fmt::format("  ⏭️ Skipped {} already completed events", skipped.size()));
        log->info("Skipped {} completed events", skipped.size());
      }
      if (!executable.empty()) {
        print(fmt::format("  ✅ {} events eligible for execution", executable.size()));
        log->info("{} events eligible for execution", executable.size());
      } else {
        print("  ⚠️ No executable events found (all events already completed)");
        log->warn("No executable events found - all events already completed");
      }
    }
    {
      // All three lists are written together under one lock. Only the executable events are also
      // appended to events_, where the execution step finds them again by equality.
      std::lock_guard lock(data_mutex_);
      data_cache_["workflows"] = created;
      data_cache_["executable_workflows"] = executable;
      data_cache_["skipped_workflows"] = skipped;
      // Appending without clearing means events_ can already hold records from earlier cycles when
      // this runs.
      for (const json& ev : executable) events_.push_back(ev);
    }

    if (!executable.empty()) {
      // A vector with find_if keeps the order in which tasks are first seen and compares JSON
      // values directly. Example: task ids [1, 2, 1] print "Task 1: 2" and then "Task 2: 1".
      std::vector<std::pair<json, int>> per_task;
      for (const json& ev : executable) {
        const json task = get_or(ev, "task_id", nullptr);
        // JSON equality here keeps 1 and "1" apart, unlike the text keys of get_session_summary.
        auto it = std::find_if(per_task.begin(), per_task.end(), [&](const auto& p) { return p.first == task; });
        if (it == per_task.end()) {
          per_task.emplace_back(task, 1);
        } else {
          ++it->second;
        }
        const json id = get_or(ev, "id", nullptr);
        // Events without a truthy id are still counted and executed, but their store row is never
        // set to "queued".
        if (json_truthy(id)) {
          _update_node_event_status(id, "queued",
                                    "Event queued for autopilot execution - " + text_or(ev, "summary", "No summary"));
        }
      }
      for (const auto& [task, count] : per_task) {
        print(fmt::format("    Task {}: {} events queued for execution", text_of(task), count));
      }
      _mark_state_completed(kState, fmt::format("Retrieved {} events from API: {} queued, {} skipped (completed)",
                                                created.size(), executable.size(), skipped.size()));
    } else {
      _mark_state_completed(kState, "No workflow events found - both create and fetch returned empty");
    }
    // Returns the whole list, skipped events included; callers that want only what will run read
    // "executable_workflows" from the cache.
    return created;
  } catch (const RequestTimedOut&) {
    log->error("Orsivo API call timed out");
    _mark_state_completed(kState, "API call timed out");
  } catch (const RequestFailed& e) {
    log->error("Orsivo API call failed: {}", e.what());
    _mark_state_completed(kState, fmt::format("API call failed: {}", e.what()));
  } catch (const std::exception& e) {
    log->error("Unexpected error during workflow retrieval: {}", e.what());
    _mark_state_completed(kState, fmt::format("Unexpected error: {}", e.what()));
  }
  // Reached only through the three handlers above, each of which has already marked the state
  // completed with its reason.
  return json::array();
}

// Never throws: time-out, transport failure, non-200, non-JSON and non-list replies each log and
// return an empty array.
json AutopilotService::_get_existing_node_events(const HttpFields& headers) {
  const auto log = logger();
  const auto settings = AutopilotConfig::settings();
  try {
    log->info("Making GET request to fetch existing node events");
    HttpRequest request;
    request.url = AutopilotConfig::get_orsivo_list_events_url();
    request.headers = headers;
    request.timeout_seconds = static_cast<double>(settings.ORSIVO_TIMEOUT);
    const HttpResult reply = http_->send(request);
    // The outcome checks mirror those of the POST, but here they end in a return instead of an
    // exception.
    if (reply.outcome == HttpOutcome::timed_out) {
      log->error("GET request to Orsivo API timed out");
      return json::array();
    }
    if (!reply.completed()) {
      log->error("GET request to Orsivo API failed: {}", reply.error);
      return json::array();
    }
    if (reply.status != 200) {
      log->error("GET request failed with status {}: {}", reply.status, reply.body);
      return json::array();
    }
    const json body = parse_json_or_discarded(reply.body);
    if (body.is_discarded()) {
      log->error("GET request to Orsivo API failed: reply body is not valid JSON");
      return json::array();
    }
    // The listing must be a top-level JSON array; an object wrapping the list is rejected with a
    // warning.
    if (!body.is_array()) {
      log->warn("GET request returned unexpected format: {}", body.type_name());
      return json::array();
    }
    json mine = json::array();
    // Keeps only events for the configured person.
    for (const json& ev : body) {
      const json person = get_or(ev, "person_id", nullptr);
      // The person_id must be a string equal to the setting; a numeric person_id never matches,
      // even when its digits are the same.
      if (person.is_string() && person.get<std::string>() == settings.PERSON_ID) mine.push_back(ev);
    }
    log->info("GET request found {} events for person {}", mine.size(), settings.PERSON_ID);
    return mine;
  } catch (const std::exception& e) {
    log->error("Unexpected error during GET request: {}", e.what());
    return json::array();
  }
}

// A non-list input gives two empty lists. Any status other than the exact text "completed",
// including a missing one, makes the event executable.
std::pair<json, json> AutopilotService::_filter_executable_events(const json& events) {
  json executable = json::array();
  json skipped = json::array();
  if (!events.is_array()) return {executable, skipped};
  for (const json& ev : events) {
    const std::string id = text_or(ev, "id", "unknown");
    const json status = get_or(ev, "status", "unknown");
    const std::string summary = text_or(ev, "summary", "No summary");
    // Example: "Completed" or "done" stay executable, because the comparison is exact and
    // case-sensitive.
    if (status.is_string() && status.get<std::string>() == "completed") {
      skipped.push_back(ev);
      logger()->info("Skipping completed event {}: {}", id, summary);
      print(fmt::format("    ⏭️ Skipping completed event {}: {}", id, summary));
    } else {
      executable.push_back(ev);
      logger()->debug("Including event {} with status '{}': {}", id, text_of(status), summary);
    }
  }
  return {executable, skipped};
}

// Sends a body-less POST for the configured host id and keeps the whole reply in the cache. It
// returns the stored record on success and an empty array on any failure, so callers cannot rely
// on one return type.
json AutopilotService::_get_conversation_history() {
  constexpr auto kState = AutopilotState::GET_CONVERSATION_HISTORY;
  const auto log = logger();
  _enter_state(kState, "💬 Getting last N conversation history for each task...", "Retrieving conversation history", "Retrieving conversation history");

  if (!AutopilotConfig::is_orsivo_configured()) {
    log->error("Orsivo API not configured: Missing PERSON_ID or ORSIVO_TOKEN");
    _mark_state_completed(kState, "Failed - Orsivo API not configured");
    return json::array();
  }
  const auto settings = AutopilotConfig::settings();
  const std::string& host_id = settings.NODE_HOST_AUTOPILOT_ID;
  // An empty host id stops the step before any request is built.
  if (host_id.empty()) {
    log->error("NODE_HOST_AUTOPILOT_ID not configured for conversation history retrieval");
    _mark_state_completed(kState, "Failed - NODE_HOST_AUTOPILOT_ID not configured");
    return json::array();
  }
  try {
    // The identifier comes from the database: encoded so it stays one path segment.
    const std::string url =
        AutopilotConfig::get_orsivo_api_url("/node-chat/sessions/autopilot/" + encode_path_segment(host_id));
    log->info("Making POST request to retrieve conversation history for NODE_HOST_AUTOPILOT_ID: {}", host_id);
    print("  🌐 Calling Orsivo API: " + url);
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = AutopilotConfig::get_orsivo_headers();
    request.timeout_seconds = static_cast<double>(settings.ORSIVO_TIMEOUT);
    // No request body is set for this POST, unlike the create-events call.
    const HttpResult reply = http_->send(request);
    if (reply.outcome == HttpOutcome::timed_out) throw RequestTimedOut(reply.error);
    if (!reply.completed()) throw RequestFailed(reply.error);
    if (reply.status != 200) {
      log->error("Orsivo API call failed with status {}: {}", reply.status, reply.body);
      print(fmt::format("  ❌ API call failed with status {}", reply.status));
      _mark_state_completed(kState, fmt::format("API call failed with status {}", reply.status));
      return json::array();
    }
    // Any valid JSON reply is accepted and stored as is under api_response.
    const json body = parse_reply(reply);
    log->info("Successfully triggered conversation history initialization for NODE_HOST_AUTOPILOT_ID: {}", host_id);
    print("  ✅ Conversation history initialization triggered successfully");
    // On success the cache key holds this object; a failure leaves the empty array set at launch.
    json record = json::object();
    record["status"] = "initialized";
    record["node_id"] = host_id;
    record["initialized_at"] = local_now_text(*clock_, machine_zone());
    record["api_response"] = body;
    {
      std::lock_guard lock(data_mutex_);
      data_cache_["conversation_history"] = record;
    }
    _mark_state_completed(kState,
                          "Conversation history system initialized for NODE_HOST_AUTOPILOT_ID: " + host_id);
    // The record is returned even though the step never reads the conversation itself; prompt
    // context comes from the store in gather_context.
    return record;
  } catch (const RequestTimedOut&) {
    log->error("Orsivo API call timed out");
    print(fmt::format("  ⏰ API call timed out after {}s", settings.ORSIVO_TIMEOUT));
    _mark_state_completed(kState, "API call timed out");
  } catch (const RequestFailed& e) {
    log->error("Orsivo API call failed: {}", e.what());
    print(fmt::format("  ❌ API call failed: {}", e.what()));
    _mark_state_completed(kState, fmt::format("API call failed: {}", e.what()));
  } catch (const std::exception& e) {
    log->error("Unexpected error during conversation history retrieval: {}", e.what());
    print(fmt::format("  ❌ Unexpected error: {}", e.what()));
    _mark_state_completed(kState, fmt::format("Unexpected error: {}", e.what()));
  }
  // Only the handlers above reach this line, each after marking the state completed with its
  // reason.
  return json::array();
}

// ---------------------------------------------------------------- event creation

json AutopilotService::_create_events_for_each_task() {
  constexpr auto kState = AutopilotState::CREATE_EVENTS_FOR_TASKS;
  _enter_state(kState, "🎯 Processing events for each task...", "Processing task events", "Processing events for tasks");
  // Creates nothing: it only reports what the workflows step stored and returns the executable
  // list.
  json executable, skipped;
  {
    std::lock_guard lock(data_mutex_);
    executable = list_or_empty(data_cache_, "executable_workflows");
    skipped = list_or_empty(data_cache_, "skipped_workflows");
  }
  // Both lists are copied out under the lock and printed without holding it.
  const std::size_t total = executable.size() + skipped.size();
  if (total > 0) {
    print("  📋 Processing workflow events from Orsivo API:");
    print(fmt::format("    📊 Total events retrieved: {}", total));
    if (!skipped.empty()) print(fmt::format("    ⏭️ Already completed (skipped): {}", skipped.size()));
    if (!executable.empty()) {
      print(fmt::format("    ⚡ Ready for execution: {}", executable.size()));
      // Groups keep first-seen task order, and JSON equality keeps task ids 1 and "1" in separate
      // groups.
      std::vector<std::pair<json, std::vector<json>>> groups;
      for (const json& ev : executable) {
        const json task = get_or(ev, "task_id", nullptr);
        // Events without a task_id all fall into one group keyed by null, which prints as "Task
        // None".
        auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == task; });
        if (it == groups.end()) {
          groups.push_back({task, {ev}});
        } else {
          it->second.push_back(ev);
        }
      }
      for (const auto& [task, members] : groups) {
        print(fmt::format("      Task {}: {} events ready for execution", text_of(task), members.size()));
        for (const json& ev : members) {
          // A missing id prints as "None" because the fallback here is null.
          print(fmt::format("        - {} (ID: {}) (status: {})", text_or(ev, "summary", "No summary"),
                            text_or(ev, "id", nullptr), text_or(ev, "status", "unknown")));
        }
      }
    } else {
      print(fmt::format("    ⚠️ No executable events found (all {} events already completed)", skipped.size()));
    }
    _mark_state_completed(kState, fmt::format("Processed {} task events from Orsivo API: {} executable, {} skipped (completed)",
                                              total, executable.size(), skipped.size()));
  } else {
    logger()->warn("No workflow events found from Orsivo API");
    print("  ⚠️ No workflow events found to process");
    _mark_state_completed(kState, "No task events found from Orsivo API");
  }
  return executable;
}

// The opening of every state: its banner, its log line, the current state and its row.
void AutopilotService::_enter_state(AutopilotState state, std::string_view banner, std::string_view activity,
                                    const std::string& progress) {
  // The banner goes out before the state changes, so a console line always comes before the store
  // row it announces.
  print(banner);
  logger()->info("State: {} - {}", state_member(state), activity);
  // The state is set before the store call, so another thread sees the new state even while that
  // call is still running.
  current_state_ = state;
  _mark_state_in_progress(state, progress);
}

// System events land here and are run as system events in the same cycle's execution step.
void AutopilotService::_remember_event(const json& record) {
  std::lock_guard lock(data_mutex_);
  events_.push_back(record);
}

// No remote call: it appends a fixed record, whose id is the same every cycle.
json AutopilotService::_create_system_event_to_update_schedule() {
  constexpr auto kState = AutopilotState::CREATE_SYSTEM_EVENT_UPDATE_SCHEDULE;
  _enter_state(kState, "📊 Creating system event to update schedule...", "Creating schedule update event", "Creating schedule update event");
  // A fixed pause through the clock before the record is built.
  clock_->sleep_for(duration<double>(0.5));
  json record = json::object();
  record["id"] = "schedule_update_event";
  record["type"] = "system_event";
  record["action"] = "update_schedule";
  record["created_at"] = local_now_text(*clock_, machine_zone());
  _remember_event(record);
  _mark_state_completed(kState, "Schedule update event created");
  return record;
}

// Sends a DELETE for the configured number of days and records a system event only when the reply
// is 200. Every failure returns null, so nothing is added to events_ and nothing runs in the
// execution step.
json AutopilotService::_create_system_event_to_cleanup_memory() {
  constexpr auto kState = AutopilotState::CREATE_SYSTEM_EVENT_CLEANUP_MEMORY;
  const auto log = logger();
  _enter_state(kState, "🧹 Creating system event to clean up memory...", "Creating memory cleanup event", "Creating memory cleanup event");
  if (!AutopilotConfig::is_orsivo_configured()) {
    log->error("Orsivo API not configured: Missing PERSON_ID or ORSIVO_TOKEN");
    _mark_state_completed(kState, "Failed - Orsivo API not configured");
    return nullptr;
  }
  const auto settings = AutopilotConfig::settings();
  // Read once and used in the URL, the messages and the record, so all three name the same number.
  const long long days = settings.CLEANUP_DAYS;
  try {
    // The count goes into the URL path as a plain number.
    const std::string url = AutopilotConfig::get_orsivo_api_url(fmt::format("node-task-events/cleanup/{}", days));
    log->info("Making DELETE request to Orsivo cleanup API: {}", url);
    print(fmt::format("  🌐 Calling Orsivo cleanup API for {} days: {}", days, url));
    HttpRequest request;
    request.method = "DELETE";
    request.url = url;
    request.headers = AutopilotConfig::get_orsivo_headers();
    request.timeout_seconds = static_cast<double>(settings.ORSIVO_TIMEOUT);
    const HttpResult reply = http_->send(request);
    if (reply.outcome == HttpOutcome::timed_out) throw RequestTimedOut(reply.error);
    if (!reply.completed()) throw RequestFailed(reply.error);
    // No body check: any 200 reply counts as success.
    if (reply.status != 200) {
      log->error("Orsivo cleanup API call failed with status {}: {}", reply.status, reply.body);
      print(fmt::format("  ❌ Cleanup API call failed with status {}", reply.status));
      _mark_state_completed(kState, fmt::format("API call failed with status {}", reply.status));
      return nullptr;
    }
    log->info("Successfully triggered Orsivo memory cleanup");
    print("  ✅ Memory cleanup triggered successfully in the cloud");
    json record = json::object();
    record["id"] = "memory_cleanup_event";
    record["type"] = "system_event";
    record["action"] = "cleanup_memory";
    record["api_call"] = "completed";
    record["cleanup_days"] = days;
    record["created_at"] = local_now_text(*clock_, machine_zone());
    // Added to events_ only after a 200 reply, so this event is executed later in the cycle only
    // when the cleanup call succeeded.
    _remember_event(record);
    _mark_state_completed(kState,
                          fmt::format("Memory cleanup event created and API call completed for {} days", days));
    return record;
  } catch (const RequestTimedOut&) {
    log->error("Orsivo cleanup API call timed out");
    print(fmt::format("  ⏰ Cleanup API call timed out after {}s", settings.ORSIVO_TIMEOUT));
    _mark_state_completed(kState, "API call timed out");
  } catch (const RequestFailed& e) {
    log->error("Orsivo cleanup API call failed: {}", e.what());
    print(fmt::format("  ❌ Cleanup API call failed: {}", e.what()));
    _mark_state_completed(kState, fmt::format("API call failed: {}", e.what()));
  } catch (const std::exception& e) {
    log->error("Unexpected error during memory cleanup: {}", e.what());
    print(fmt::format("  ❌ Unexpected error: {}", e.what()));
    _mark_state_completed(kState, fmt::format("Unexpected error: {}", e.what()));
  }
  // Only the handlers above reach this line.
  return nullptr;
}

// A fixed reflection record appended to events_; nothing remote is called.
json AutopilotService::_create_system_event_for_reflection() {
  constexpr auto kState = AutopilotState::CREATE_SYSTEM_EVENT_REFLECTION;
  _enter_state(kState, "🤔 Creating system event for reflection...", "Creating reflection event", "Creating reflection event");
  clock_->sleep_for(duration<double>(0.7));
  json record = json::object();
  record["id"] = "reflection_event";
  record["type"] = "system_event";
  record["action"] = "reflection";
  record["created_at"] = local_now_text(*clock_, machine_zone());
  _remember_event(record);
  _mark_state_completed(kState, "Reflection event created");
  return record;
}

// ---------------------------------------------------------------- execution

json AutopilotService::_execute_events_for_current_session() {
  constexpr auto kState = AutopilotState::EXECUTE_CURRENT_EVENTS;
  _enter_state(kState, "⚡ Executing events for the current session...", "Executing current session events", "Executing current session events");

  // Snapshots taken under one lock. After that, the step works only on its own copies, while other
  // threads may still read the cache.
  json executable, skipped, run_events;
  {
    std::lock_guard lock(data_mutex_);
    executable = list_or_empty(data_cache_, "executable_workflows");
    skipped = list_or_empty(data_cache_, "skipped_workflows");
    run_events = events_;
  }
  // Ordered by the text of the time, as sent; a missing time counts as "" and comes first.
  std::vector<json> sorted(executable.begin(), executable.end());
  // A time that is not a string is turned into text first, so it is compared by its printed form.
  const auto time_key = [](const json& ev) {
    const json t = get_or(ev, "execution_time", nullptr);
    return t.is_null() ? std::string() : text_of(t);
  };
  // Texts compare byte by byte, so times with different offsets or formats are ordered by their
  // characters, not by the instants they name. stable_sort keeps the reply order for equal times.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [&](const json& a, const json& b) { return time_key(a) < time_key(b); });

  // The summary header is printed only when the API returned something at all.
  if (!sorted.empty() || !skipped.empty()) {
    print("  📊 Event Status Summary:");
    print(fmt::format("    📋 Total events processed: {}", sorted.size() + skipped.size()));
    if (!skipped.empty()) print(fmt::format("    ⏭️ Skipped (already completed): {}", skipped.size()));
    print(fmt::format("    ⚡ Ready for execution: {}", sorted.size()));
  }

  const auto settings = AutopilotConfig::settings();
  if (!sorted.empty()) {
    const auto now = date::floor<microseconds>(clock_->now());
    const auto zoned = date::make_zoned(machine_zone(), now);
    print(fmt::format("  📋 Executing {} events in execution_time order:", sorted.size()));
    print("  🕐 Current local time: " + format_iso(zoned.get_local_time(), zoned.get_info().offset));
    print("  🕐 Current UTC time: " + iso_utc_with_offset(now));
    print("  ⚙️ Configured user timezone: " + settings.USER_TIMEZONE);
    print("  ⚙️ Configured server timezone: " + settings.SERVER_TIMEZONE);
    int n = 0;
    // The waits shown are computed now. The real wait is computed again just before each event
    // runs, so events later in the list show waits measured from this moment.
    for (const json& ev : sorted) {
      const json t = get_or(ev, "execution_time", nullptr);
      std::string when = "No time";
      std::string wait_info;
      if (!t.is_null()) {
        when = text_of(t);
        // A time that cannot be read shows as "(execute now)", because _calculate_wait_time
        // returns 0 for it.
        const double wait = _calculate_wait_time(when);
        wait_info = wait > 0 ? fmt::format(" (wait: {:.1f}s)", wait) : " (execute now)";
      }
      print(fmt::format("    {}. Event ID {} (Task {}, Node {}) at {}: {}{}", ++n, text_or(ev, "id", nullptr),
                        text_or(ev, "task_id", nullptr), text_or(ev, "map_node_id", nullptr), when,
                        text_or(ev, "summary", "No summary"), wait_info));
    }
  } else if (!skipped.empty()) {
    print(fmt::format("  ⏭️ All {} events were already completed - nothing to execute", skipped.size()));
  } else {
    print("  ⚠️ No events found to execute");
  }

  // Events run strictly one after another, and each may block until its scheduled time before the
  // next one starts.
  json records = json::array();
  for (const json& ev : sorted) {
    json record = execute_task_event(ev);
    // A null record means the event's wait was interrupted; that event is left out of the results
    // and of every count below.
    if (!record.is_null()) records.push_back(std::move(record));
  }

  std::size_t system_count = 0;
  // Every entry of events_ that does not equal an executable event is treated as a system event:
  // the fixed records appended this cycle plus anything left from earlier cycles.
  for (const json& ev : run_events) {
    // Executable events were appended to events_ by the workflows step, so they are matched here
    // by value to avoid running them twice.
    if (std::find(sorted.begin(), sorted.end(), ev) != sorted.end()) continue;
    ++system_count;
    const std::string id = text_or(ev, "id", "unknown");
    const std::string action = text_or(ev, "action", "system action");
    print(fmt::format("  🔧 Executing system event: {} - {}", id, action));
    // The pause is all the "execution" a system event gets; the record is then marked executed.
    clock_->sleep_for(duration<double>(0.3));
    json record = json::object();
    record["event_id"] = get_or(ev, "id", "unknown");
    record["action"] = get_or(ev, "action", "system action");
    record["status"] = "executed";
    record["executed_at"] = local_now_text(*clock_, machine_zone());
    record["source"] = "system";
    records.push_back(std::move(record));
  }
  {
    std::lock_guard lock(data_mutex_);
    // Replaces the previous cycle's list instead of adding to it.
    session_data_["executed_events"] = records;
  }

  const std::size_t executed = records.size();
  std::size_t by_orchestrator = 0, by_simulation = 0, on_time = 0;
  // System records have no execution_method, so they count toward neither method. on_time counts
  // every executed API record, retries included.
  for (const json& r : records) {
    const json method = get_or(r, "execution_method", nullptr);
    if (method == "orchestrator") ++by_orchestrator;
    if (method == "simulation") ++by_simulation;
    if (get_or(r, "source", nullptr) == "orsivo_api" && get_or(r, "status", nullptr) == "executed") ++on_time;
  }
  print("  ✅ Time-sensitive execution complete:");
  print("    📊 Execution Summary:");
  print(fmt::format("      - Total events processed: {}", executed + skipped.size()));
  print(fmt::format("      - Executed events: {}", executed));
  // This is the number of executable events, not of their records, so interrupted or failed events
  // are still included in it.
  print(fmt::format("        • Orsivo events: {} (scheduled execution)", sorted.size()));
  print(fmt::format("          - Orchestrator execution: {}", by_orchestrator));
  print(fmt::format("          - Simulation execution: {}", by_simulation));
  print(fmt::format("        • System events: {}", system_count));
  if (!skipped.empty()) print(fmt::format("      - Skipped events: {} (already completed)", skipped.size()));
  if (on_time > 0) print(fmt::format("    📈 Timing accuracy: {} events executed at scheduled times", on_time));

  _mark_state_completed(kState, fmt::format("Processed {} events: {} executed ({} Orsivo, {} system), {} skipped (completed)",
                                            executed + skipped.size(), executed, sorted.size(), system_count,
                                            skipped.size()));
  // REST is entered as the last act of execution; the rest status it returns is dropped in favour
  // of the records.
  _rest();
  return records;
}

// Reads the task's chat session and history and its recent notes from the store and formats them
// as prompt sections. With no store, or with a falsy task_id, it returns an empty context and the
// prompt holds only the task itself.
AutopilotService::TaskContext AutopilotService::gather_context(const json& event, bool retry) {
  TaskContext context;
  const json task_id = get_or(event, "task_id", nullptr);
  // Example: a task_id of 0 or "" counts as missing here, so such an event gets no context.
  if (!supabase_service_ || !json_truthy(task_id)) return context;
  const auto settings = AutopilotConfig::settings();
  const int limit = static_cast<int>(settings.ORCHESTRATOR_CONTEXT_NOTES);
  const std::string prefix = retry ? "Retry: " : "";

  // The same configured limit bounds both the conversation messages and the notes fetched.
  const auto session = supabase_service_->get_autopilot_chat_session(task_id, settings.PERSON_ID);
  const json session_id = session ? get_or(*session, "session_id", nullptr) : json();
  if (json_truthy(session_id)) {
    context.session_id = text_of(session_id);
    print(fmt::format("    💬 {}Found chat session: {}", prefix, *context.session_id));
    const auto history = supabase_service_->get_conversation_history(session_id, limit);
    // An empty, missing or non-list history leaves the section empty, and only the "no history"
    // line is printed.
    if (history && history->is_array() && !history->empty()) {
      print(fmt::format("    💬 {}Including {} conversation messages for context", prefix, history->size()));
      context.conversation_section = _format_conversation_history(*history);
    } else {
      print(fmt::format("    📭 {}No conversation history found for session {}", prefix, *context.session_id));
    }
  } else {
    print(fmt::format("    📭 {}No chat session found for task {}", prefix, text_of(task_id)));
  }

  // Notes are looked up by task whether or not a chat session was found.
  const auto notes = supabase_service_->get_recent_notes_by_task(task_id, limit);
  if (notes && notes->is_array() && !notes->empty()) {
    print(retry ? fmt::format("    📚 Including {} historical notes for retry context", notes->size())
                : fmt::format("    📚 Including {} historical notes for context", notes->size()));
    context.notes_section = _format_historical_notes(*notes);
  } else if (!retry) {
    print(fmt::format("    📭 No historical notes found for task {}", text_of(task_id)));
  }
  return context;
}

namespace {

// Sections follow a fixed order: task and description, conversation, notes, session id, then task
// and event ids on the first attempt only. Example: summary "Backup", description "Nightly", no
// context and task id 4 give "Task: Backup\nDescription: Nightly" followed by a TASK ID section.
std::string build_prompt(const std::string& summary, const std::string& description, const json& event,
                         const std::optional<std::string>& session_id, const std::string& conversation,
                         const std::string& notes, bool first_attempt) {
  // Summary and description always appear; their fallbacks "No summary" and "No description" are
  // set by the caller.
  std::string prompt = "Task: " + summary + "\nDescription: " + description;
  if (!conversation.empty()) prompt += "\n\n" + conversation;
  if (!notes.empty()) prompt += "\n\n" + notes;
  if (session_id) {
    prompt += "\n\nCHAT SESSION ID: " + *session_id +
              "\n(Use this session ID if you need to add new conversation messages or respond to existing ones)\n";
  }
  // A retry prompt leaves out the task and event id sections.
  if (first_attempt) {
    const json task_id = get_or(event, "task_id", nullptr);
    if (json_truthy(task_id)) {
      prompt += "\n\nTASK ID: " + text_of(task_id) +
                "\n(Use this task ID if you need to reference the task in your response)\n";
    }
    const json event_id = get_or(event, "id", nullptr);
    if (json_truthy(event_id)) {
      prompt += "\n\nEVENT ID: " + text_of(event_id) +
                "\n(Use this event ID if you need to reference the event in your response)\n";
    }
  }
  return prompt;
}

}  // namespace

// Needs orchestrator_service_ to be set; both callers check orchestrated() before calling it.
// log_prefix is copied into the callback, so the callback does not depend on the caller's string.
std::string AutopilotService::run_orchestrator(const std::string& node_id, const std::string& prompt,
                                               const std::optional<std::string>& session_id,
                                               const std::string& log_prefix) {
  // The call blocks until the agent has answered; its log lines go to our logger.
  return orchestrator_service_->chat(node_id, prompt, session_id, std::nullopt, nullptr,
                                     [log_prefix](const std::string& message) {
                                       logger()->info("{}{}", log_prefix, message);
                                     });
}

// Waits until the event's time, then runs it through the orchestrator or a simulation and marks
// its store row. Any exception in that first attempt leads to exactly one retry after a pause. A
// second failure returns a "failed" record. The only null return is an interrupted wait, which
// leaves the row in whatever state the workflows step gave it.
json AutopilotService::execute_task_event(const json& event) {
  const auto log = logger();
  const json id = get_or(event, "id", nullptr);
  const std::string id_text = text_of(id);
  const json task_id = get_or(event, "task_id", nullptr);
  const std::string summary = text_or(event, "summary", "No summary");
  const std::string description = text_or(event, "description", "No description");
  const json time_value = get_or(event, "execution_time", nullptr);
  const std::optional<std::string> execution_time =
      time_value.is_null() ? std::nullopt : std::optional<std::string>(text_of(time_value));

  // Builds the fields shared by all three outcomes. It takes the start moment as an argument so
  // the retry can keep the first attempt's start.
  const auto base_record = [&](SysTime start) {
    json record = json::object();
    record["event_id"] = id;
    record["summary"] = summary;
    record["description"] = description;
    record["task_id"] = task_id;
    record["map_node_id"] = get_or(event, "map_node_id", nullptr);
    record["scheduled_execution_time"] = execution_time ? json(*execution_time) : json();
    record["actual_execution_start"] = iso_utc_with_offset(start);
    return record;
  };
  // An empty answer, or one containing "Simulated", is labelled simulation. An orchestrator reply
  // that contains that word is labelled simulation too.
  const auto method_of = [](const std::string& answer) {
    return !answer.empty() && answer.find("Simulated") == std::string::npos ? "orchestrator" : "simulation";
  };
  // Settings are read again on each attempt, so the choice between orchestrator and simulation can
  // differ between the first attempt and the retry.
  const auto orchestrated = [&] {
    return orchestrator_service_ && !AutopilotConfig::settings().NODE_ID.empty();
  };

  // Left empty when the first attempt fails before the start moment is taken, for example in the
  // wait or the in-progress update.
  std::optional<SysTime> start;
  std::string first_error;
  try {
    print(fmt::format("  🎯 Preparing Orsivo event: {} - {}", id_text, summary));
    print("    Description: " + description);
    if (execution_time) {
      print("    Scheduled for: " + *execution_time);
      // False comes only from wait_interrupted_; an event without an execution_time runs at once.
      if (!_wait_until_execution_time(*execution_time, id_text)) {
        log->warn("Event {} wait was interrupted, skipping execution", id_text);
        return nullptr;
      }
    }
    print(fmt::format("  🎯 Executing Orsivo event: {} - {}", id_text, summary));
    // Marked in progress only on the first attempt; the retry sets "retrying" instead.
    _mark_node_event_in_progress(id, "Starting execution: " + summary);
    // The start moment is taken after the wait, so it is the actual start and not the scheduled
    // time.
    start = clock_->now();

    std::string answer;
    if (orchestrated()) {
      try {
        const std::string node_id = AutopilotConfig::settings().NODE_ID;
        const TaskContext context = gather_context(event, false);
        const std::string prompt = build_prompt(summary, description, event, context.session_id,
                                                context.conversation_section, context.notes_section, true);
        print(fmt::format("    🤖 Sending task to orchestrator: {}...", utf8_prefix(prompt, 150)));
        answer = run_orchestrator(node_id, prompt, context.session_id, "Orchestrator: ");
        print(fmt::format("    ✅ Orchestrator response received ({} chars)", utf8_length(answer)));
        // An empty answer is not stored as a note.
        if (supabase_service_ && !answer.empty()) {
          supabase_service_->create_node_note(id, answer, task_id);
          print("    💾 Response saved to node_note table");
        }
      } catch (const std::exception& e) {
        const std::string message = fmt::format("Orchestrator error: {}", e.what());
        log->error("{}", message);
        print("    ❌ " + message);
        if (supabase_service_) supabase_service_->create_node_note(id, message, task_id);
        // The error note is saved before rethrowing, so the failure reaches the store even when
        // the retry then succeeds.
        throw;
      }
    } else {
      print("    🎭 Simulating event execution (orchestrator not available)");
      // A fixed simulated duration through the clock, so a test clock passes it without real
      // waiting.
      clock_->sleep_for(duration<double>(15.0));
      answer = "Simulated execution completed for: " + summary;
    }

    const SysTime end = clock_->now();
    std::string completion = "Successfully executed: " + summary;
    if (!answer.empty()) completion += fmt::format(" (Response: {} chars)", utf8_length(answer));
    _mark_node_event_completed(id, completion);
    json record = base_record(*start);
    record["actual_execution_end"] = iso_utc_with_offset(end);
    record["status"] = "executed";
    record["source"] = "orsivo_api";
    record["orchestrator_response"] = answer;
    record["execution_method"] = method_of(answer);
    print(fmt::format("    ✅ Event {} completed successfully", id_text));
    return record;
  } catch (...) {
    // Any exception type is caught, so even a non-standard exception leads to the retry.
    first_error = error_text(std::current_exception());
  }

  // The one retry: no second wait, no second "in progress", the first start moment kept.
  if (!start) start = clock_->now();
  // Reached only after a failed first attempt; every successful path above has already returned.
  print(fmt::format("    ⚠️ Event {} failed on first attempt: {}", id_text, first_error));
  print(fmt::format("    🔄 Retrying event {} once more...", id_text));
  log->warn("Node event {} first attempt failed: {}. Retrying...", id_text, first_error);
  // "retrying" replaces the row's "in progress" status until the retry's outcome is written.
  _update_node_event_status(id, "retrying", "First attempt failed, retrying: " + first_error);
  try {
    // A fixed pause through the clock before the second attempt.
    clock_->sleep_for(duration<double>(5.0));
    std::string answer;
    if (orchestrated()) {
      try {
        const std::string node_id = AutopilotConfig::settings().NODE_ID;
        // Context is gathered again, so notes saved by the failed first attempt, including its
        // error note, can appear in the retry prompt.
        const TaskContext context = gather_context(event, true);
        const std::string prompt = build_prompt(summary, description, event, context.session_id,
                                                context.conversation_section, context.notes_section, false);
        print(fmt::format("    🤖 Retry: Sending task to orchestrator: {}...", utf8_prefix(prompt, 150)));
        answer = run_orchestrator(node_id, prompt, context.session_id, "Orchestrator (retry): ");
        print(fmt::format("    ✅ Retry successful: Orchestrator response received ({} chars)", utf8_length(answer)));
        if (supabase_service_ && !answer.empty()) {
          supabase_service_->create_node_note(id, "[RETRY SUCCESS] " + answer, task_id);
          print("    💾 Retry response saved to node_note table");
        }
      } catch (const std::exception& e) {
        log->error("Orchestrator retry error: {}", e.what());
        print(fmt::format("    ❌ Retry failed: Orchestrator retry error: {}", e.what()));
        // Unlike the first attempt, a retry error is not saved as a note here; the failure is
        // recorded only in the row update below.
        throw;
      }
    } else {
      print("    🎭 Retry: Simulating event execution (orchestrator not available)");
      clock_->sleep_for(duration<double>(15.0));
      answer = "Simulated retry execution completed for: " + summary;
    }
    const SysTime end = clock_->now();
    std::string completion =
        fmt::format("Successfully executed on retry: {} (First attempt failed: {})", summary, first_error);
    if (!answer.empty()) completion += fmt::format(" (Response: {} chars)", utf8_length(answer));
    _mark_node_event_completed(id, completion);
    json record = base_record(*start);
    record["actual_execution_end"] = iso_utc_with_offset(end);
    record["status"] = "executed";
    record["source"] = "orsivo_api";
    record["orchestrator_response"] = answer;
    record["execution_method"] = method_of(answer);
    record["retry_info"] = {{"retry_attempted", true}, {"retry_successful", true}, {"first_attempt_error", first_error}};
    print(fmt::format("    ✅ Event {} completed successfully on retry", id_text));
    log->info("Node event {} succeeded on retry after first failure: {}", id_text, first_error);
    return record;
  } catch (...) {
    // The record keeps both error texts. It has no end time and no response, since neither attempt
    // finished.
    const std::string retry_error = error_text(std::current_exception());
    print(fmt::format("    ❌ Event {} failed on retry attempt: {}", id_text, retry_error));
    log->error("Node event {} failed on both attempts. First: {}, Retry: {}", id_text, first_error, retry_error);
    _mark_node_event_failed(id, fmt::format("Execution failed after retry. First attempt: {}. Retry attempt: {}",
                                            first_error, retry_error));
    // Uses the first attempt's start, or the moment of the first failure when the start was never
    // reached.
    json record = base_record(*start);
    record["status"] = "failed";
    record["error"] = retry_error;
    record["source"] = "orsivo_api";
    record["execution_method"] = "failed";
    record["retry_info"] = {{"retry_attempted", true},
                            {"retry_successful", false},
                            {"first_attempt_error", first_error},
                            {"retry_attempt_error", retry_error}};
    print(fmt::format("    ❌ Event {} failed after retry. First error: {}, Retry error: {}", id_text, first_error,
                      retry_error));
    return record;
  }
}

// Marks REST completed without an "in progress" step first.
json AutopilotService::_rest() {
  print("😴 Autopilot entering rest state...");
  logger()->info("State: REST - Autopilot cycle complete, entering rest state");
  current_state_ = AutopilotState::REST;
  _mark_state_completed(AutopilotState::REST, "Autopilot cycle completed successfully");
  return {{"status", "rest"}};
}

// ---------------------------------------------------------------- time

double AutopilotService::_calculate_wait_time(const std::optional<std::string>& execution_time) {
  // Chooses the offset for the event's wall time: the written offset first, then the user zone
  // when the user zone is not "UTC" and the server zone is "UTC", otherwise the machine's offset.
  // Example: "2025-01-15T09:00:00" with a +02:00 user zone and a UTC server gives 07:00 UTC, so at
  // 06:59:00 UTC the wait is 60 s. A missing or empty time gives 0.
  if (!execution_time || execution_time->empty()) return 0.0;
  const auto log = logger();
  const auto settings = AutopilotConfig::settings();
  try {
    std::string why;
    const auto parsed = parse_datetime(*execution_time, &why);
    // Any reason reported by the parser becomes the exception text logged by the handler at the
    // end; the event then runs at once.
    if (!parsed) throw std::runtime_error(why.empty() ? "unreadable date-time" : why);

    const auto now = date::floor<microseconds>(clock_->now());
    const auto here = date::make_zoned(machine_zone(), now);
    const seconds machine_offset = here.get_info().offset;

    using UtcMicros = date::sys_time<microseconds>;
    UtcMicros moment;
    seconds used_offset{0};
    // A written offset always wins over every configured zone.
    if (parsed->offset) {
      used_offset = *parsed->offset;
    } else if (settings.USER_TIMEZONE != "UTC" && settings.SERVER_TIMEZONE == "UTC") {
      try {
        std::ostringstream ignored;
        const AutopilotTimeZone user = AutopilotConfig::get_user_timezone(ignored);
        if (const date::time_zone* zone = user.database_zone()) {
          const auto wall = date::floor<seconds>(parsed->wall);
          const date::local_info info = zone->get_info(wall);
          used_offset = info.first.offset;
          // A repeated or skipped wall-clock time takes the zone's standard-time reading.
          if (info.result != date::local_info::unique && info.first.save != std::chrono::minutes(0) &&
              info.second.save == std::chrono::minutes(0)) {
            used_offset = info.second.offset;
          }
        } else {
          // A user zone with no database zone uses its offset at the instant whose UTC fields
          // equal the written wall time.
          used_offset = user.offset_at(date::floor<seconds>(UtcMicros(parsed->wall.time_since_epoch())));
        }
      } catch (const std::exception& e) {
        log->warn("Error applying user timezone, using local timezone: {}", e.what());
        // Only a failing user-zone lookup lands here; the machine offset used is the one taken at
        // the current moment, not at the event's time.
        used_offset = machine_offset;
      }
    } else {
      used_offset = machine_offset;
    }
    // Subtracting the offset turns the wall time into UTC. Example: 09:00 at +02:00 becomes 07:00
    // UTC.
    moment = UtcMicros(parsed->wall.time_since_epoch() - used_offset);
    const double difference = duration<double>(moment - now).count();

    log->debug("Simplified timezone calculation debug:");
    log->debug("  Configuration - User timezone: {}", settings.USER_TIMEZONE);
    log->debug("  Configuration - Server timezone: {}", settings.SERVER_TIMEZONE);
    log->debug("  Raw execution time: {}", *execution_time);
    log->debug("  Parsed execution time: {} (tzinfo: {})", format_iso(parsed->wall, parsed->offset),
               parsed->offset ? format_offset(*parsed->offset) : "None");
    log->debug("  Current local time: {} (tzinfo: {})", format_iso(here.get_local_time(), machine_offset),
               format_offset(machine_offset));
    log->debug("  Execution time (timezone-aware): {}", format_iso(parsed->wall, used_offset));
    log->debug("  Execution time (UTC): {}",
               format_iso(date::local_time<microseconds>(moment.time_since_epoch()), seconds(0)));
    log->debug("  Current time (UTC): {}", format_iso(date::local_time<microseconds>(now.time_since_epoch()), seconds(0)));
    log->debug("  Time difference: {:.6f} seconds ({:.2f} hours)", difference, difference / 3600);

    // Only differences of at least one second ahead return a positive wait. Example: -0.5 falls
    // through to the next check and also gives 0.
    if (difference < -1.0) {
      log->debug("  Execution time has passed by {:.3f} seconds", std::fabs(difference));
      return 0.0;
    }
    // Values just under a second ahead run at once instead of making a short wait.
    if (difference < 1.0) {
      log->debug("  Execution time is within 1 second, executing immediately");
      return 0.0;
    }
    log->debug("  Will wait {:.3f} seconds", difference);
    return difference;
  } catch (const std::exception& e) {
    log->warn("Failed to parse execution time '{}' with timezone awareness: {}", *execution_time, e.what());
    log->warn("  User timezone: {}", settings.USER_TIMEZONE);
    log->warn("  Server timezone: {}", settings.SERVER_TIMEZONE);
    return 0.0;
  }
}

// The target moment is fixed once from the computed wait. The loop then sleeps in steps that
// shrink as the target nears, checking the interrupt before each step. Example: a 65 s wait takes
// one 5 s step, then 1 s steps down to 10 s, 0.1 s steps down to 1 s and 0.01 s steps to the end.
bool AutopilotService::_wait_until_execution_time(const std::string& execution_time, const std::string& event_id) {
  const auto log = logger();
  const double wait = _calculate_wait_time(execution_time);
  // Parse failures also give 0 here, so an unreadable time means immediate execution.
  if (wait <= 0) {
    log->info("Event {} execution time reached or passed, executing immediately", event_id);
    print("    ⚡ Execution time reached, executing immediately...");
    return true;
  }
  // The unit shown depends on size: hours from 3600 s up, minutes from 60 s up, seconds below
  // that.
  const double minutes = wait / 60;
  const double hours = minutes / 60;
  if (hours >= 1) {
    log->info("Event {} waiting {:.2f} hours ({:.1f}s) until execution time: {}", event_id, hours, wait, execution_time);
    print(fmt::format("    ⏰ Waiting {:.2f} hours until scheduled execution time...", hours));
  } else if (minutes >= 1) {
    log->info("Event {} waiting {:.2f} minutes ({:.1f}s) until execution time: {}", event_id, minutes, wait,
              execution_time);
    print(fmt::format("    ⏰ Waiting {:.2f} minutes until scheduled execution time...", minutes));
  } else {
    log->info("Event {} waiting {:.2f} seconds until execution time: {}", event_id, wait, execution_time);
    print(fmt::format("    ⏰ Waiting {:.2f} seconds until scheduled execution time...", wait));
  }
  // duration_cast truncates the wait to the clock's tick, so the target can be up to one tick
  // early.
  const auto target = clock_->now() + std::chrono::duration_cast<Clock::time_point::duration>(duration<double>(wait));
  for (;;) {
    const double remaining = duration<double>(target - clock_->now()).count();
    // Below a microsecond there is nothing left worth sleeping for (and a rounding remainder
    // of the clock's ticks must not spin).
    if (remaining < 1e-6) break;
    // Polled between steps, so an interrupt is noticed within one step: up to 5 s when the target
    // is far off.
    if (wait_interrupted_ && wait_interrupted_()) return false;
    // Each step is capped at the remaining time, so the last sleep never overshoots the target.
    const double step = remaining > 60 ? 5.0 : remaining > 10 ? 1.0 : remaining > 1 ? 0.1 : 0.01;
    clock_->sleep_for(duration<double>(std::min(step, remaining)));
  }
  log->info("Event {} wait period completed, proceeding with execution", event_id);
  print("    ✅ Wait period completed, executing now...");
  return true;
}

// ---------------------------------------------------------------- prompt sections

std::string AutopilotService::_format_historical_notes(const json& notes) const {
  // Notes are listed in the order given and numbered from 1. Each note text is capped at 500 code
  // points. An empty or non-list input gives "", so build_prompt leaves the section out.
  if (!notes.is_array() || notes.empty()) return "";
  const std::string rule(50, '=');
  std::vector<std::string> lines{"HISTORICAL CONTEXT:", "Previous actions and responses for this task:", rule};
  int n = 0;
  // A note that is not an object still gets an entry, with "Unknown", "Unknown time" and an empty
  // text.
  for (const json& note : notes) {
    const std::string created = display_time(get_or(note, "created_at", nullptr));
    const std::string event = text_or(note, "event_id", "Unknown");
    const json body = get_or(note, "note", "");
    // A missing note falls back to "" and a null one is caught here, so neither prints as "None".
    const std::string text = body.is_null() ? "" : text_of(body);
    lines.push_back(fmt::format("\n[{}] Event {} - {}:", ++n, event, created));
    // The "\n" at the start of each header joins with the newline between lines to put a blank
    // line before every entry.
    lines.push_back(truncated(text, 500));
  }
  lines.push_back(rule);
  lines.push_back("END HISTORICAL CONTEXT\n");
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string AutopilotService::_format_conversation_history(const json& conversations) const {
  if (!conversations.is_array() || conversations.empty()) return "";
  const std::string rule(50, '=');
  std::vector<std::string> lines{"CONVERSATION HISTORY:", "Recent conversations for this task:", rule};
  int n = 0;
  // Records are walked from the last to the first, so number 1 goes to the last element of the
  // input list.
  for (auto it = conversations.rbegin(); it != conversations.rend(); ++it) {
    const json& record = *it;
    const std::string created = display_time(get_or(record, "created_at", nullptr));
    const std::string initiator = text_or(record, "initiator_id", "Unknown");
    const std::string recipient = text_or(record, "recipient_id", "Unknown");
    const json raw = get_or(record, "message", nullptr);
    std::string message;
    // The order of the checks matters: an empty string takes the string branch and stays empty,
    // while falsy non-strings such as 0 or false become "[Empty message]".
    if (raw.is_null()) {
      message = "[Message content unavailable]";
    } else if (raw.is_string()) {
      message = raw.get<std::string>();
    } else if (json_truthy(raw)) {
      message = text_of(raw);
    } else {
      message = "[Empty message]";
    }
    message = truncated(message, 300);
    // A missing initiator_id falls back to "Unknown", which is not empty, so it prints "User
    // (Unknown)". Only an initiator that is an empty string prints the bare "Unknown".
    const std::string speaker = initiator.empty() ? "Unknown" : "User (" + initiator + ")";
    // The arrow is left out when the recipient is missing, which gives "Unknown", and when it is
    // an empty string.
    const std::string to = !recipient.empty() && recipient != "Unknown" ? " → " + recipient : "";
    lines.push_back(fmt::format("\n[{}] {}{} - {}:", ++n, speaker, to, created));
    lines.push_back(message);
  }
  lines.push_back(rule);
  lines.push_back("END CONVERSATION HISTORY\n");
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace vantrel
