#pragma once
// The autopilot's state machine: one call of start_autopilot() walks the thirteen states once,
// from LAUNCH to REST, reporting each state's progress to the state store. The state store and
// the orchestrator are optional collaborators; without them the run still goes through every
// state (no reporting, simulated executions).
//
// Threads: a run happens entirely on the thread that called start_autopilot(). Only
// get_current_state() is meant to be called from another thread while a run is under way; the
// other readers (summary, reset) take the same lock as the run's writes, so they see a
// consistent picture but are best called between runs.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <date/tz.h>

#include "autopilot/autopilot_state.hpp"
#include "core/clock.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"

namespace vantrel {

class SupabaseStateService;
class OrchestratorService;

// Makes the state store; may return null or throw (both mean "no state tracking").
using StateStoreFactory = std::function<std::shared_ptr<SupabaseStateService>()>;
// Makes the orchestrator; throws when it cannot be made (for example without ORSIVO_TOKEN).
using OrchestratorFactory = std::function<std::shared_ptr<OrchestratorService>()>;
// Receives each printed line, without its line feed.
using OutputSink = std::function<void(std::string_view line)>;

struct AutopilotServiceOptions {
  std::shared_ptr<Clock> clock;              // null: system_clock()
  StateStoreFactory state_store_factory;     // empty: a SupabaseStateService with its defaults
  OrchestratorFactory orchestrator_factory;  // empty: make_orchestrator_service()
  std::shared_ptr<HttpClient> http;          // Orsivo requests; null: default_http_client()
  OutputSink output;                         // empty: standard output, flushed per line
  // The machine's zone, for "the machine's current UTC offset" and local time texts in the
  // time-zone calculations; null: date::current_zone() (UTC when that cannot be found).
  const date::time_zone* local_zone = nullptr;
  // Asked before every step of the wait for an event's time; true ends the wait and the event
  // is skipped (the engine's stop). Empty: the wait always runs to its end.
  std::function<bool()> wait_interrupted;
};

class AutopilotService {
 public:
  explicit AutopilotService(bool enable_supabase = true, AutopilotServiceOptions options = {});
  ~AutopilotService();
  AutopilotService(const AutopilotService&) = delete;
  AutopilotService& operator=(const AutopilotService&) = delete;

  // One complete cycle on the calling thread; {"status":"success","message":"Data download initiated"}.
  json start_autopilot();
  // The value text of the state last entered ("launch", ..., "rest"). Safe from any thread.
  std::string get_current_state() const;
  AutopilotState current_state() const { return current_state_.load(); }
  // current_state, data_cache_keys, events_count, session_data, node_events_summary.
  json get_session_summary() const;
  // {"status":"reset","message":"Autopilot reset successfully"}.
  json reset_autopilot();

  // Whether the collaborators are in use (fixed at construction).
  bool has_state_store() const { return supabase_service_ != nullptr; }
  bool has_orchestrator() const { return orchestrator_service_ != nullptr; }

  // Copies of the run's data, for status views and tests.
  json data_cache() const;
  json events() const;
  json session_data() const;

  // ---- Internal operations, public so tests can reach them directly ----
  void _update_supabase_state(AutopilotState state, const std::string& status,
                              const std::optional<std::string>& log_message = std::nullopt);
  void _mark_state_in_progress(AutopilotState state, const std::optional<std::string>& log_message = std::nullopt);
  void _enter_state(AutopilotState state, std::string_view banner, std::string_view activity,
                    const std::string& progress);
  void _remember_event(const json& record);
  void _mark_state_completed(AutopilotState state, const std::optional<std::string>& log_message = std::nullopt);
  void _update_node_event_status(const json& event_id, const std::string& status,
                                 const std::optional<std::string>& log_message = std::nullopt);
  void _mark_node_event_in_progress(const json& event_id, const std::optional<std::string>& log_message = std::nullopt);
  void _mark_node_event_completed(const json& event_id, const std::optional<std::string>& log_message = std::nullopt);
  void _mark_node_event_failed(const json& event_id, const std::optional<std::string>& log_message = std::nullopt);
  json _get_node_events_summary() const;
  void _reset_all_states_to_not_started();

  // The state steps, in calling order.
  json _launch_autopilot_server();
  json _download_data_into_cache();
  void _transition_to_parallel_operations();
  void _execute_data_gathering_branch();
  void _execute_event_creation_branch();
  json _get_task_list();
  json _get_event_workflows_for_each_task();
  json _get_notes_for_each_task();
  json _get_updated_account_info();
  json _get_conversation_history();
  json _get_current_schedule();
  json _create_events_for_each_task();
  json _create_system_event_to_update_schedule();
  json _create_system_event_to_cleanup_memory();
  json _create_system_event_for_reflection();
  json _execute_events_for_current_session();
  json _rest();

  // The person's existing task events from the Orsivo listing; empty on any failure.
  json _get_existing_node_events(const HttpFields& headers);
  // {executable, skipped}, both in received order.
  std::pair<json, json> _filter_executable_events(const json& events);

  // Seconds until `execution_time` (never negative; 0 for an empty or unreadable text).
  double _calculate_wait_time(const std::optional<std::string>& execution_time);
  // Blocks (through the clock) until the time has come; true when the event may run.
  bool _wait_until_execution_time(const std::string& execution_time, const std::string& event_id);
  std::string _format_historical_notes(const json& notes) const;
  std::string _format_conversation_history(const json& conversations) const;

 private:
  struct TaskContext;

  void print(std::string_view line) const;
  json execute_task_event(const json& event);
  std::string run_orchestrator(const std::string& node_id, const std::string& prompt,
                               const std::optional<std::string>& session_id, const std::string& log_prefix);
  TaskContext gather_context(const json& event, bool retry);
  const date::time_zone* machine_zone() const;

  std::shared_ptr<Clock> clock_;
  std::shared_ptr<HttpClient> http_;
  OutputSink output_;
  const date::time_zone* local_zone_;
  std::function<bool()> wait_interrupted_;

  std::atomic<AutopilotState> current_state_{AutopilotState::LAUNCH};
  mutable std::mutex data_mutex_;  // guards the three members below
  json data_cache_ = json::object();
  json events_ = json::array();
  json session_data_ = json::object();

  std::shared_ptr<SupabaseStateService> supabase_service_;
  std::shared_ptr<OrchestratorService> orchestrator_service_;
};

}  // namespace vantrel
