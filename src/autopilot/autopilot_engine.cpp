/*
 * Runs the single-run autopilot service again and again in the background, one cycle at a time,
 * and reports on it. start_engine creates a Loop and a thread for it. Each loop first joins the
 * loop before it, then repeats the same steps: check the limits, honour a pause, wait for any
 * overdue worker, reset, and run the cycle on a Worker thread bounded by MAX_CYCLE_DURATION. After
 * each cycle it updates the stats and backs off or waits. state_ is atomic, while mutex_ guards
 * loop_, worker_, the ids, the times and the stats. Every wait shares one condition variable that
 * wake() releases.
 */
#include "autopilot/autopilot_engine.hpp"

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "config/autopilot_config.hpp"
#include "core/log.hpp"
#include "core/timestamp.hpp"

namespace vantrel {
namespace {

using std::chrono::duration;

std::shared_ptr<spdlog::logger> logger() { return get_logger("autopilot_engine"); }

// Upper bound for a failure backoff; with CYCLE_INTERVAL 60 and multiplier 2, the fourth failure
// would give 480s and is cut to 300.
constexpr double kBackoffCapSeconds = 300;
// Longest single sleep before flags are checked again, so stop and resume are noticed within about
// a second even when nothing calls wake().
constexpr double kPollSeconds = 1;

// Shape shared by every control call's reply: a status word and a message.
json result(const char* status, const std::string& message) {
  return json{{"status", status}, {"message", message}};
}

// The service is told of a stop through its execution-time wait hook.
void attach_wait_interrupt(AutopilotServiceOptions& options, std::function<bool()> interrupted) {
  options.wait_interrupted = std::move(interrupted);
}

}  // namespace

// One per start_engine call; a stale loop keeps its own set stop flag while a newer start gets a
// fresh one, and ended is what stop_engine waits for.
struct AutopilotEngine::Loop {
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};
  std::thread previous;  // the loop before this one, joined before this one begins
};

// One per cycle, shared by the loop, the engine's worker_ and the thread itself; done is set only
// after the run returns.
struct AutopilotEngine::Worker {
  std::thread thread;
  std::atomic<bool> done{false};
  std::shared_ptr<Loop> loop;  // the loop that started it, whose stop interrupts its waits
};

// wall_clock_ is true only for a SystemClock and chooses between real condition-variable deadlines
// and 1ms polling of another clock's now().
AutopilotEngine::AutopilotEngine(AutopilotEngineOptions options)
    : clock_(options.clock ? std::move(options.clock) : system_clock()),
      wall_clock_(dynamic_cast<const SystemClock*>(clock_.get()) != nullptr) {
  AutopilotServiceOptions service_options = std::move(options.service_options);
  service_options.clock = clock_;
  // The service's waits are cut short when the loop that started the current worker is told to
  // stop.
  attach_wait_interrupt(service_options, [this] { return stop_requested_for_worker(); });
  autopilot_service_ =
      std::make_shared<AutopilotService>(AutopilotConfig::settings().SUPABASE_ENABLED, std::move(service_options));
  // reset_cycle and run_cycle can be supplied from the options; otherwise both call the engine's
  // own service.
  reset_cycle_ = options.reset_cycle ? std::move(options.reset_cycle)
                                     : std::function<void()>([s = autopilot_service_] { s->reset_autopilot(); });
  run_cycle_ = options.run_cycle ? std::move(options.run_cycle)
                                 : std::function<void()>([s = autopilot_service_] { s->start_autopilot(); });
  logger()->info("AutopilotEngine initialized");
}

// Copies the worker and takes the thread under mutex_, but joins outside it, because the loop
// thread locks mutex_ while ending; the worker join lasts until the running cycle returns.
AutopilotEngine::~AutopilotEngine() {
  std::shared_ptr<Worker> worker;
  std::thread engine_thread;
  {
    std::lock_guard lock(mutex_);
    if (loop_) loop_->stop = true;
    worker = worker_;
    engine_thread = std::move(engine_thread_);
  }
  wake();
  if (engine_thread.joinable()) engine_thread.join();
  if (worker && worker->thread.joinable()) worker->thread.join();
}

// ---------------------------------------------------------------- control

std::string AutopilotEngine::state_text(State state) {
  // The switch names each State; the line after it only runs for a value outside the enum.
  const auto& states = AutopilotConfig::ENGINE_STATES();
  switch (state) {
    case State::stopped: return states.at("STOPPED");
    case State::starting: return states.at("STARTING");
    case State::running: return states.at("RUNNING");
    case State::paused: return states.at("PAUSED");
    case State::stopping: return states.at("STOPPING");
    case State::error: return states.at("ERROR");
  }
  return states.at("ERROR");
}

std::string AutopilotEngine::engine_state() const { return state_text(state_.load()); }

// Moves only when the state still equals expected, so of two racing calls such as pause and pause,
// one wins.
bool AutopilotEngine::set_state_if(State expected, State next) { return state_.compare_exchange_strong(expected, next); }

// Only a stopped engine starts; mutex_ keeps the swap of loop_ and engine_thread_ whole against
// stop_engine and the destructor.
json AutopilotEngine::start_engine() {
  std::lock_guard lock(mutex_);
  if (!set_state_if(State::stopped, State::starting)) {
    const std::string message = "Engine is already " + engine_state();
    logger()->warn(message);
    return result("error", message);
  }
  logger()->info("Starting autopilot engine");
  start_time_ = clock_->now();
  pause_event_ = false;
  // A loop that outlived its stop keeps its own (set) stop flag, so it still ends; the new
  // loop waits for it before its first cycle.
  auto loop = std::make_shared<Loop>();
  // The old thread is handed to the new loop to join rather than overwritten, since assigning over
  // a joinable std::thread terminates the program.
  loop->previous = std::move(engine_thread_);
  loop_ = loop;
  engine_thread_ = std::thread([this, loop] { _engine_loop(loop); });
  return result("success", "Autopilot engine started");
}

// Any state but stopped, error included, is stopped; waits up to SHUTDOWN_TIMEOUT for the loop to
// end.
json AutopilotEngine::stop_engine() {
  std::shared_ptr<Loop> loop;
  {
    std::lock_guard lock(mutex_);
    if (state_.load() == State::stopped) {
      logger()->warn("Engine is already stopped");
      return result("error", "Engine is already stopped");
    }
    logger()->info("Stopping autopilot engine");
    set_state(State::stopping);
    loop = loop_;
  }
  if (loop) {
    loop->stop = true;
    wake();
    wait_until(deadline_after(static_cast<double>(AutopilotConfig::settings().SHUTDOWN_TIMEOUT)),
               [&] { return loop->ended.load(); });
  }
  // Set even after a timeout; the outlived loop then sees current() false and leaves the state
  // alone.
  set_state(State::stopped);
  return result("success", "Autopilot engine stopped");
}

// Only flags the pause; the loop reads pause_event_ between cycles, so a running cycle finishes
// first.
json AutopilotEngine::pause_engine() {
  if (!set_state_if(State::running, State::paused)) {
    return result("error", "Cannot pause engine in state: " + engine_state());
  }
  logger()->info("Pausing autopilot engine");
  pause_event_ = true;
  return result("success", "Autopilot engine paused");
}

json AutopilotEngine::resume_engine() {
  if (!set_state_if(State::paused, State::running)) {
    return result("error", "Cannot resume engine in state: " + engine_state());
  }
  logger()->info("Resuming autopilot engine");
  pause_event_ = false;
  // Lets the paused loop's sleep_step return now instead of at the end of its poll step.
  wake();
  return result("success", "Autopilot engine resumed");
}

json AutopilotEngine::get_engine_status() const {
  json status = json::object();
  status["engine_state"] = engine_state();
  status["cycle_count"] = cycle_count_.load();
  status["total_cycles"] = total_cycles_.load();
  status["consecutive_failures"] = consecutive_failures_.load();
  // Atomics were read without the lock; the lock is dropped before the config summary and the
  // service query so those do not run under mutex_.
  std::unique_lock lock(mutex_);
  status["last_error"] = last_error_ ? json(*last_error_) : json(nullptr);
  status["current_cycle_id"] = current_cycle_id_ ? json(*current_cycle_id_) : json(nullptr);
  if (start_time_) {
    status["start_time"] = iso_local(*start_time_);
    status["uptime_seconds"] = duration<double>(clock_->now() - *start_time_).count();
  } else {
    status["start_time"] = nullptr;
    status["uptime_seconds"] = 0;
  }
  json stats = json::object();
  stats["total_cycles"] = stats_total_cycles_;
  stats["successful_cycles"] = successful_cycles_;
  stats["failed_cycles"] = failed_cycles_;
  stats["average_cycle_time"] = average_cycle_time_;
  stats["last_cycle_time"] = last_cycle_time_;
  stats["total_runtime"] = total_runtime_;
  status["cycle_stats"] = std::move(stats);
  lock.unlock();
  status["configuration"] = AutopilotConfig::get_config_summary();
  status["autopilot_state"] = autopilot_service_->get_current_state();
  return status;
}

// ---------------------------------------------------------------- the loop

void AutopilotEngine::_engine_loop(const std::shared_ptr<Loop>& loop) {
  const auto log = logger();
  // Joining the previous loop first keeps two loops from running cycles at once.
  if (loop->previous.joinable()) loop->previous.join();
  // True only while this loop is the latest started; a stale loop uses it to avoid writing the
  // state.
  auto current = [&] {
    std::lock_guard lock(mutex_);
    return loop_ == loop;
  };
  try {
    // If stop_engine has already set stopping, the state stays as it is and the loop ends at its
    // first check.
    set_state_if(State::starting, State::running);
    log->info("Autopilot engine loop started");
    while (!loop->stop) {
      if (!_should_continue_cycling(*loop)) break;
      if (pause_event_) {
        log->info("Engine paused, waiting for resume...");
        while (pause_event_ && !loop->stop) {
          sleep_step(kPollSeconds, [&] { return !pause_event_ || loop->stop; });
        }
        // Back to the top so stop and the cycle limits are checked again after a resume.
        continue;
      }
      // A cycle that timed out may still be running on its worker; the next one waits so two runs
      // never overlap.
      if (!wait_for_overdue_worker(*loop)) break;
      const bool success = _execute_single_cycle(loop);
      // Timeouts and failures are counted in the stats as well as successes.
      _update_cycle_stats(success);
      if (!success) {
        ++consecutive_failures_;
        if (!_handle_cycle_failure(*loop)) break;
      } else {
        consecutive_failures_ = 0;
      }
      const auto settings = AutopilotConfig::settings();
      // An interval of 0 is a broken setting that nothing validates; it ends the loop as the
      // fatal error it is instead of dividing by zero.
      if (settings.MEMORY_CLEANUP_INTERVAL == 0) throw std::domain_error("integer modulo by zero");
      // With an interval of 10, cleanup follows cycles 10, 20, 30 and so on.
      if (cycle_count_ % settings.MEMORY_CLEANUP_INTERVAL == 0) _cleanup_memory();
      if (settings.ENABLE_PAUSE_BETWEEN_CYCLES) _wait_for_next_cycle(*loop);
    }
  } catch (const std::exception& e) {
    log->error("Fatal error in engine loop: {}", e.what());
    if (current()) set_state(State::error);
    set_last_error(e.what());
  }
  // A loop that outlived its stop must not overwrite the state of a newer start.
  if (current()) set_state(State::stopped);
  log->info("Autopilot engine loop ended");
  // Set after the final state write, so stop_engine, released by wake(), sees the settled state.
  loop->ended = true;
  wake();
}

// Example: with MAX_CYCLES 5 the check after the fifth cycle ends the loop; no MAX_CYCLES means no
// limit. Consecutive failures are checked here, after the last failure's backoff has already run.
bool AutopilotEngine::_should_continue_cycling(const Loop& loop) {
  if (loop.stop) return false;
  const auto settings = AutopilotConfig::settings();
  if (settings.MAX_CYCLES && cycle_count_ >= *settings.MAX_CYCLES) {
    logger()->info("Reached maximum cycles ({})", *settings.MAX_CYCLES);
    return false;
  }
  if (consecutive_failures_ >= settings.MAX_CONSECUTIVE_FAILURES) {
    logger()->error("Too many consecutive failures ({})", consecutive_failures_.load());
    return false;
  }
  return true;
}

bool AutopilotEngine::wait_for_overdue_worker(const Loop& loop) {
  std::shared_ptr<Worker> worker;
  {
    std::lock_guard lock(mutex_);
    worker = worker_;
  }
  if (!worker) return true;
  if (!worker->done) {
    logger()->warn("Waiting for the previous cycle to finish before the next one starts");
    while (!worker->done) {
      if (loop.stop) return false;
      sleep_step(kPollSeconds, [&] { return worker->done || loop.stop; });
    }
  }
  // done is the worker thread's last write before wake(), so this join returns promptly.
  if (worker->thread.joinable()) worker->thread.join();
  return true;
}

bool AutopilotEngine::_execute_single_cycle(const std::shared_ptr<Loop>& loop) {
  const auto log = logger();
  // Both counters rise before the run, so failed and timed-out cycles are counted too.
  const long long cycle = ++cycle_count_;
  const long long total = ++total_cycles_;
  const double now = seconds_since_epoch();
  // With total 7 and now 1234.9 the id is cycle_7_1234.
  const std::string cycle_id = "cycle_" + std::to_string(total) + "_" + std::to_string(static_cast<long long>(now));
  {
    std::lock_guard lock(mutex_);
    current_cycle_id_ = cycle_id;
    cycle_start_time_ = now;
  }
  try {
    log->info("🔄 Starting cycle {} (ID: {})", cycle, cycle_id);
    // Runs on the loop thread; if it throws, the catch below fails the cycle before any worker
    // exists.
    reset_cycle_();
    auto worker = std::make_shared<Worker>();
    worker->loop = loop;
    const long long limit = AutopilotConfig::settings().MAX_CYCLE_DURATION;
    const auto deadline = deadline_after(static_cast<double>(limit));
    {
      std::lock_guard lock(mutex_);
      // Published before the thread starts, so the service's wait hook and the destructor can find
      // it.
      worker_ = worker;
    }
    worker->thread = std::thread([this, worker] {
      _run_autopilot_cycle();
      worker->done = true;
      wake();
    });
    // On timeout the worker is neither joined nor dropped; worker_ still points to it for the next
    // cycle's wait.
    if (!wait_until(deadline, [&] { return worker->done.load(); })) {
      log->error("Cycle {} timed out after {}s", cycle, limit);
      return false;
    }
    worker->thread.join();
    log->info("✅ Cycle {} completed successfully in {:.2f}s", cycle, seconds_since_epoch() - now);
    return true;
  } catch (const std::exception& e) {
    log->error("❌ Cycle {} failed: {}", cycle, e.what());
    set_last_error(e.what());
    return false;
  }
}

// Catches everything, so a failing run still reaches done = true and counts as a completed cycle.
void AutopilotEngine::_run_autopilot_cycle() {
  // The state machine's own failures end this worker only; the engine goes on.
  try {
    run_cycle_();
  } catch (const std::exception& e) {
    logger()->error("💥 Autopilot cycle ended with an error: {}", e.what());
  } catch (...) {
    logger()->error("💥 Autopilot cycle ended with an unknown error");
  }
}

bool AutopilotEngine::_handle_cycle_failure(const Loop& loop) {
  const auto settings = AutopilotConfig::settings();
  if (!settings.AUTO_RESTART_ON_FAILURE) {
    logger()->error("Auto-restart disabled, stopping engine");
    return false;
  }
  const long long failures = consecutive_failures_;
  // Example with CYCLE_INTERVAL 60 and multiplier 2: failures 1, 2 and 3 give 60, 120 and 240s.
  double backoff = static_cast<double>(settings.CYCLE_INTERVAL) *
                   std::pow(settings.FAILURE_BACKOFF_MULTIPLIER, static_cast<double>(failures - 1));
  // Infinity is capped; NaN is left as it is and then waits no steps.
  if (!(backoff <= kBackoffCapSeconds) && !std::isnan(backoff)) backoff = kBackoffCapSeconds;
  logger()->warn("Failure {}, backing off for {:.1f}s", failures, backoff);
  // Whole seconds only: 2.7 gives two steps, anything below 1 no wait.
  const long long steps = backoff >= 1 ? static_cast<long long>(backoff) : 0;
  for (long long i = 0; i < steps; ++i) {
    if (loop.stop) return false;
    sleep_step(kPollSeconds, [&] { return loop.stop.load(); });
  }
  return true;
}

void AutopilotEngine::_wait_for_next_cycle(const Loop& loop) {
  const long long interval = AutopilotConfig::settings().CYCLE_INTERVAL;
  logger()->info("⏳ Waiting {}s before next cycle...", interval);
  // An interval of 0 or less skips the wait.
  for (long long i = 0; i < interval; ++i) {
    if (loop.stop) break;
    sleep_step(kPollSeconds, [&] { return loop.stop.load(); });
  }
}

void AutopilotEngine::_cleanup_memory() {
  logger()->info("🧹 Performing memory cleanup...");
  // Freed heap pages go back to the system; nothing else holds unreferenced memory here.
  malloc_trim(0);
}

// Running mean: previous average 10 over 2 cycles and t = 16 gives (20 + 16) / 3 = 12; t includes
// any timeout wait.
void AutopilotEngine::_update_cycle_stats(bool success) {
  const double now = seconds_since_epoch();
  std::lock_guard lock(mutex_);
  stats_total_cycles_ = total_cycles_;
  if (cycle_start_time_) {
    const double t = now - *cycle_start_time_;
    last_cycle_time_ = t;
    average_cycle_time_ =
        (average_cycle_time_ * static_cast<double>(stats_total_cycles_ - 1) + t) / static_cast<double>(stats_total_cycles_);
  }
  if (success) {
    ++successful_cycles_;
  } else {
    ++failed_cycles_;
  }
  if (start_time_) total_runtime_ = duration<double>(clock_->now() - *start_time_).count();
}

// ---------------------------------------------------------------- waiting

Clock::time_point AutopilotEngine::deadline_after(double seconds) const {
  // A century stands for "no limit" without overflowing the clock's ticks.
  seconds = std::clamp(seconds, 0.0, 100 * 365.25 * 86400);
  // A negative length is clamped to 0, so the deadline is now.
  return clock_->now() + std::chrono::duration_cast<Clock::time_point::duration>(duration<double>(seconds));
}

// Returns the predicate's final result; with another clock it polls that clock's now() every 1ms
// of real time.
bool AutopilotEngine::wait_until(Clock::time_point deadline, const std::function<bool()>& done) {
  if (wall_clock_) {
    std::unique_lock lock(wait_mutex_);
    return wait_cv_.wait_until(lock, deadline, done);
  }
  while (!done()) {
    if (clock_->now() >= deadline) return false;
    std::unique_lock lock(wait_mutex_);
    wait_cv_.wait_for(lock, std::chrono::milliseconds(1), done);
  }
  return true;
}

// Returns at once if cut_short already holds; with a wall clock wake() can end the wait early.
void AutopilotEngine::sleep_step(double seconds, const std::function<bool()>& cut_short) {
  if (cut_short()) return;
  if (wall_clock_) {
    std::unique_lock lock(wait_mutex_);
    wait_cv_.wait_for(lock, duration<double>(seconds), cut_short);
    return;
  }
  clock_->sleep_for(duration<double>(seconds));
  // A clock of its own returns at once; a short real pause keeps a paused engine from spinning.
  std::this_thread::sleep_for(std::chrono::microseconds(100));
}

void AutopilotEngine::wake() {
  // Taking the lock orders the flag change before a waiter's next predicate test.
  { std::lock_guard lock(wait_mutex_); }
  wait_cv_.notify_all();
}

double AutopilotEngine::seconds_since_epoch() const {
  return duration<double>(clock_->now().time_since_epoch()).count();
}

void AutopilotEngine::set_last_error(const std::string& text) {
  std::lock_guard lock(mutex_);
  last_error_ = text;
}

// Called from the worker through the service's hook; false when there is no worker or its loop has
// no stop request.
bool AutopilotEngine::stop_requested_for_worker() const {
  std::lock_guard lock(mutex_);
  return worker_ && worker_->loop && worker_->loop->stop;
}

}  // namespace vantrel
