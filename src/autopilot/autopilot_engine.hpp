#pragma once
// The continuous autopilot: one state machine cycle after another, each on a worker thread with
// a time limit, with a wait between cycles, a back-off after failures and an end after a number
// of cycles or of failures in a row. Pause, resume and stop act between cycles.
//
// Threads: the control and status operations may be called from any thread. The loop runs on
// an engine thread of its own and each cycle on a worker thread. At most one loop and one
// worker exist per engine: a new loop first waits for the previous one to end, and a cycle
// does not start while an overdue worker of an earlier cycle still runs on the service.
// Destroying the engine stops it and waits for both threads.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "autopilot/autopilot_service.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"

namespace vantrel {

struct AutopilotEngineOptions {
  // Every wait of the engine and of its service; null: system_clock().
  std::shared_ptr<Clock> clock;
  // How the engine's own service is made (its clock is the engine's).
  AutopilotServiceOptions service_options;
  // The two steps of a cycle; empty: the service's reset_autopilot() and start_autopilot().
  std::function<void()> reset_cycle;
  std::function<void()> run_cycle;
};

class AutopilotEngine {
 public:
  explicit AutopilotEngine(AutopilotEngineOptions options = {});
  ~AutopilotEngine();
  AutopilotEngine(const AutopilotEngine&) = delete;
  AutopilotEngine& operator=(const AutopilotEngine&) = delete;

  // Each returns {"status": "success" | "error", "message": text}.
  json start_engine();
  json stop_engine();
  json pause_engine();
  json resume_engine();
  // engine_state, cycle_count, total_cycles, consecutive_failures, last_error, current_cycle_id,
  // start_time, uptime_seconds, cycle_stats, configuration, autopilot_state.
  json get_engine_status() const;

  // The state text: "stopped", "starting", "running", "paused", "stopping" or "error".
  std::string engine_state() const;
  AutopilotService& service() { return *autopilot_service_; }

 private:
  enum class State { stopped, starting, running, paused, stopping, error };
  struct Loop;    // one run of the loop: its stop flag and whether it has ended
  struct Worker;  // one cycle's worker thread

  static std::string state_text(State state);

  void _engine_loop(const std::shared_ptr<Loop>& loop);
  bool _should_continue_cycling(const Loop& loop);
  bool _execute_single_cycle(const std::shared_ptr<Loop>& loop);
  void _run_autopilot_cycle();
  bool _handle_cycle_failure(const Loop& loop);
  void _wait_for_next_cycle(const Loop& loop);
  void _cleanup_memory();
  void _update_cycle_stats(bool success);
  // False when the loop was stopped while an earlier cycle's worker was still running.
  bool wait_for_overdue_worker(const Loop& loop);

  Clock::time_point deadline_after(double seconds) const;
  // Sleeps through the clock until `done()` holds or the deadline has come; true when done.
  // On the wall clock the sleep is a condition wait, which wake() ends early. Another clock
  // (tests) keeps time of its own: events of other threads are then polled in real time
  // without moving that clock, and only the clock's own time ends the wait.
  bool wait_until(Clock::time_point deadline, const std::function<bool()>& done);
  // One polling step of the loop: sleeps `seconds` through the clock unless `cut_short()`
  // holds first (on the wall clock, also when it comes to hold during the sleep).
  void sleep_step(double seconds, const std::function<bool()>& cut_short);
  void wake();
  double seconds_since_epoch() const;
  bool set_state_if(State expected, State next);
  void set_state(State next) { state_.store(next); }
  void set_last_error(const std::string& text);
  bool stop_requested_for_worker() const;

  std::shared_ptr<Clock> clock_;
  bool wall_clock_;
  std::function<void()> reset_cycle_;
  std::function<void()> run_cycle_;
  std::shared_ptr<AutopilotService> autopilot_service_;

  std::atomic<State> state_{State::stopped};
  std::atomic<long long> cycle_count_{0};
  std::atomic<long long> total_cycles_{0};
  std::atomic<long long> consecutive_failures_{0};
  std::atomic<bool> pause_event_{false};

  mutable std::mutex mutex_;  // guards the members below
  std::optional<std::string> last_error_;
  std::optional<Clock::time_point> start_time_;
  std::optional<std::string> current_cycle_id_;
  std::optional<double> cycle_start_time_;
  long long stats_total_cycles_ = 0;
  long long successful_cycles_ = 0;
  long long failed_cycles_ = 0;
  double average_cycle_time_ = 0;
  double last_cycle_time_ = 0;
  double total_runtime_ = 0;
  std::shared_ptr<Loop> loop_;      // the loop last started
  std::shared_ptr<Worker> worker_;  // the worker last started
  std::thread engine_thread_;

  std::mutex wait_mutex_;
  std::condition_variable wait_cv_;
};

}  // namespace vantrel
