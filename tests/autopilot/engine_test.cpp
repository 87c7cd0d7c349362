// The continuous engine over scripted cycles: counters, back-off, limits, and the control
// operations. Fake-clock tests take no real time; the responsiveness tests use the wall clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "autopilot/autopilot_engine.hpp"
#include "config/autopilot_config.hpp"
#include "config/setup_config.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;
using test::LogCapture;

// Polls `condition` in real time; false when it did not come true within `seconds`.
template <class Condition>
bool eventually(Condition condition, double seconds = 10) {
  // Polls on the real clock every 2 ms, because engine loops run on their own threads even when
  // the engine uses a fake clock.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A door that a scripted cycle waits at until the test opens it, counting who arrived.
class Gate {
 public:
  // Counts the arrival and wakes waiters before blocking, so wait_arrivals sees a cycle that is
  // parked here; each pass uses up one permit.
  void pass() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return permits_ > 0; });
    --permits_;
  }
  // Permits add up, so opening the gate before a cycle arrives lets that cycle through at once;
  // open(2) lets two passes through.
  void open(int permits = 1) {
    std::lock_guard lock(mutex_);
    permits_ += permits;
    cv_.notify_all();
  }
  // True once n passes have begun, whether or not they have been let through.
  bool wait_arrivals(int n, double seconds = 10) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return arrived_ >= n; });
  }
  int arrived() {
    std::lock_guard lock(mutex_);
    return arrived_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int arrived_ = 0;
  int permits_ = 0;
};

// Counts non-overlapping occurrences, since each search resumes after the previous match:
// count_of("aaa", "aa") is 1.
int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

class EngineTest : public ::testing::Test {
 protected:
  // Loads the defaults again so that one test's settings are not in force in the next.
  void TearDown() override { configure({}); }

  // The autopilot settings in force: the store's defaults with `values` over them.
  void configure(const std::map<std::string, std::string>& values) {
    // The store reads files in the scratch folder, and its messages go to quiet_.
    SetupConfig store(ConfigLocations{dir_ / "app_config.json", dir_ / ".env"}, quiet_);
    for (const auto& [key, value] : values) store.set(key, value);
    // An empty result means every value passed; any problem fails the test here.
    ASSERT_TRUE(AutopilotConfig::load(store).empty());
  }

  // An engine whose cycles are the scripted steps; the service itself stays offline.
  std::unique_ptr<AutopilotEngine> make_engine(std::shared_ptr<Clock> clock, std::function<void()> run_cycle,
                                               std::function<void()> reset_cycle = [] {}) {
    AutopilotEngineOptions options;
    options.clock = std::move(clock);
    // No state store and an orchestrator factory that always throws keep the service offline, and
    // its output is dropped.
    options.service_options.state_store_factory = [] { return nullptr; };
    options.service_options.orchestrator_factory = []() -> std::shared_ptr<OrchestratorService> {
      throw std::runtime_error("offline");
    };
    options.service_options.output = [](std::string_view) {};
    // A throwing reset_cycle fails the cycle before run_cycle is called, as the first test shows
    // with runs staying 0.
    options.run_cycle = std::move(run_cycle);
    options.reset_cycle = std::move(reset_cycle);
    return std::make_unique<AutopilotEngine>(std::move(options));
  }

  static bool stopped(const AutopilotEngine& engine) { return engine.engine_state() == "stopped"; }

  test::TempDir dir_;
  std::ostringstream quiet_;
};

// Each cycle fails at the reset. The back-off starts at the 30 s interval and doubles with each
// failure up to a 300 s cap, and the sixth failure reaches the limit.
TEST_F(EngineTest, FailuresBackOffExponentiallyUpToTheCapThenEndTheLoop) {
  configure({{"AUTOPILOT_CYCLE_INTERVAL", "30"},
             {"AUTOPILOT_BACKOFF_MULTIPLIER", "2.0"},
             {"AUTOPILOT_MAX_FAILURES", "6"},
             {"AUTOPILOT_ENABLE_PAUSE", "false"}});
  auto clock = std::make_shared<FakeClock>();
  std::atomic<int> runs{0};
  auto engine = make_engine(clock, [&] { ++runs; }, [] { throw std::runtime_error("reset refused"); });
  LogCapture log("autopilot_engine");

  ASSERT_EQ(engine->start_engine()["status"], "success");
  ASSERT_TRUE(eventually([&] { return stopped(*engine); }));

  const std::string text = log.text();
  // 30·2^(n−1) for failure n: 30, 60, 120 and 240, then 480 and 960, both capped at 300.
  const char* expected[] = {"30.0", "60.0", "120.0", "240.0", "300.0", "300.0"};
  for (int i = 0; i < 6; ++i) {
    EXPECT_NE(text.find("Failure " + std::to_string(i + 1) + ", backing off for " + expected[i] + "s"),
              std::string::npos)
        << text;
  }
  EXPECT_NE(text.find("error:❌ Cycle 1 failed: reset refused"), std::string::npos);
  EXPECT_NE(text.find("error:Too many consecutive failures (6)"), std::string::npos);
  // Only the one-second steps of the back-offs were slept: no interval wait, no cycle ran.
  EXPECT_DOUBLE_EQ(clock->total_slept(), 30 + 60 + 120 + 240 + 300 + 300);
  EXPECT_EQ(runs, 0);

  // Failed cycles still count in cycle_count and total_cycles, and last_error holds the bare
  // exception message.
  const json status = engine->get_engine_status();
  EXPECT_EQ(status["cycle_count"], 6);
  EXPECT_EQ(status["total_cycles"], 6);
  EXPECT_EQ(status["consecutive_failures"], 6);
  EXPECT_EQ(status["last_error"], "reset refused");
  EXPECT_EQ(status["cycle_stats"]["failed_cycles"], 6);
  EXPECT_EQ(status["cycle_stats"]["successful_cycles"], 0);

  // The counters survive a stop: a new start ends at once for the same reason.
  log.take();
  // consecutive_failures is not cleared by a new start, so the loop ends at once without another
  // cycle.
  ASSERT_EQ(engine->start_engine()["status"], "success");
  ASSERT_TRUE(eventually([&] { return stopped(*engine) && log.text().find("loop ended") != std::string::npos; }));
  EXPECT_NE(log.text().find("Too many consecutive failures (6)"), std::string::npos);
  EXPECT_EQ(engine->get_engine_status()["cycle_count"], 6);
}

// With at most 2 cycles and a cleanup every 2 cycles, the cleanup runs once, after cycle 2.
TEST_F(EngineTest, MaximumCyclesStatisticsAndCleanUpCadence) {
  configure({{"AUTOPILOT_CYCLE_INTERVAL", "30"},
             {"AUTOPILOT_MAX_CYCLES", "2"},
             {"AUTOPILOT_MEMORY_CLEANUP", "2"}});
  // A fixed start instant makes the cycle IDs predictable.
  const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  auto clock = std::make_shared<FakeClock>(start);
  std::atomic<int> runs{0};
  // Cycles of 10 and 20 seconds.
  auto engine = make_engine(clock, [&] { clock->advance(std::chrono::seconds(10 * ++runs)); });
  LogCapture log("autopilot_engine");

  ASSERT_EQ(engine->start_engine()["status"], "success");
  ASSERT_TRUE(eventually([&] { return stopped(*engine) && log.text().find("loop ended") != std::string::npos; }));

  const std::string text = log.text();
  // One interval wait follows each cycle, including the last; the limit is checked after that
  // wait.
  EXPECT_EQ(count_of(text, "⏳ Waiting 30s before next cycle..."), 2) << text;
  EXPECT_EQ(count_of(text, "🧹 Performing memory cleanup..."), 1);
  EXPECT_NE(text.find("info:Reached maximum cycles (2)"), std::string::npos);
  EXPECT_NE(text.find("✅ Cycle 2 completed successfully in 20.00s"), std::string::npos);
  // Only the interval waits are slept; the cycles' own time passes through advance, so the total
  // is 2 × 30.
  EXPECT_DOUBLE_EQ(clock->total_slept(), 60);

  const json status = engine->get_engine_status();
  std::vector<std::string> keys;
  // The status object keeps its keys in insertion order, and the test checks that order.
  for (auto it = status.begin(); it != status.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"engine_state", "cycle_count", "total_cycles", "consecutive_failures",
                                            "last_error", "current_cycle_id", "start_time", "uptime_seconds",
                                            "cycle_stats", "configuration", "autopilot_state"}));
  EXPECT_EQ(status["engine_state"], "stopped");
  EXPECT_EQ(status["cycle_count"], 2);
  EXPECT_TRUE(status["last_error"].is_null());
  // Cycle 2 began after cycle 1 (10 s) and one interval (30 s).
  EXPECT_EQ(status["current_cycle_id"], "cycle_2_" + std::to_string(1'700'000'000 + 40));
  const json& stats = status["cycle_stats"];
  EXPECT_EQ(stats["total_cycles"], 2);
  EXPECT_EQ(stats["successful_cycles"], 2);
  EXPECT_EQ(stats["failed_cycles"], 0);
  // The average is (10 + 20) / 2 = 15. total_runtime also counts the wait between the cycles (60),
  // and uptime adds the final wait (90).
  EXPECT_DOUBLE_EQ(stats["average_cycle_time"].get<double>(), 15);
  EXPECT_DOUBLE_EQ(stats["last_cycle_time"].get<double>(), 20);
  EXPECT_DOUBLE_EQ(stats["total_runtime"].get<double>(), 10 + 30 + 20);
  EXPECT_DOUBLE_EQ(status["uptime_seconds"].get<double>(), 10 + 30 + 20 + 30);
  EXPECT_EQ(status["configuration"]["max_cycles"], 2);
  EXPECT_EQ(status["autopilot_state"], "launch");

  // Started again, the limit is still reached: no cycle runs.
  log.take();
  ASSERT_EQ(engine->start_engine()["status"], "success");
  ASSERT_TRUE(eventually([&] { return stopped(*engine) && log.text().find("loop ended") != std::string::npos; }));
  EXPECT_NE(log.text().find("Reached maximum cycles (2)"), std::string::npos);
  // runs is still 2, so the second start ran no cycle.
  EXPECT_EQ(runs, 2);
}

// The limit is 100 s. The first cycle moves the fake clock 150 s ahead and then blocks at the
// gate, so the engine gives up on it while its worker is still inside run_cycle.
TEST_F(EngineTest, TimedOutCycleIsAFailureAndTheNextCycleWaitsForItsWorker) {
  configure({{"AUTOPILOT_MAX_CYCLE_DURATION", "100"},
             {"AUTOPILOT_AUTO_RESTART", "false"},
             {"AUTOPILOT_MAX_CYCLES", "2"},
             {"AUTOPILOT_ENABLE_PAUSE", "false"}});
  auto clock = std::make_shared<FakeClock>();
  Gate gate;
  // in_flight and most_in_flight record how many run_cycle bodies run at the same time.
  std::atomic<int> in_flight{0}, most_in_flight{0}, runs{0};
  auto engine = make_engine(clock, [&] {
    most_in_flight = std::max(most_in_flight.load(), ++in_flight);
    const int run = ++runs;
    if (run == 1) {
      clock->advance(150s);  // past the limit, and still running
      gate.pass();
    }
    --in_flight;
    // The second cycle throws; the checks below expect it to count as a success all the same.
    if (run == 2) throw std::runtime_error("state machine broke");
  });
  LogCapture log("autopilot_engine");

  ASSERT_EQ(engine->start_engine()["status"], "success");
  ASSERT_TRUE(eventually([&] { return stopped(*engine) && log.text().find("loop ended") != std::string::npos; }));
  EXPECT_NE(log.text().find("error:Cycle 1 timed out after 100s"), std::string::npos) << log.text();
  // With auto-restart off, the first failure stops the engine.
  EXPECT_NE(log.text().find("error:Auto-restart disabled, stopping engine"), std::string::npos);
  json status = engine->get_engine_status();
  EXPECT_EQ(status["cycle_stats"]["failed_cycles"], 1);
  EXPECT_EQ(status["consecutive_failures"], 1);
  // A timeout counts as a failure but leaves last_error null.
  EXPECT_TRUE(status["last_error"].is_null());

  // The overdue worker still runs on the service: the next cycle must not start beside it.
  ASSERT_EQ(engine->start_engine()["status"], "success");
  // Gives a cycle that starts too early time to show up; cycle_count stays 1 while the old worker
  // is blocked.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(engine->get_engine_status()["cycle_count"], 1);
  // Releases the overdue worker, and only then may cycle 2 start.
  gate.open();
  ASSERT_TRUE(eventually([&] { return stopped(*engine) && runs == 2; }));
  ASSERT_TRUE(eventually([&] { return engine->get_engine_status()["cycle_count"] == 2 && stopped(*engine); }));
  // At no time did two run_cycle bodies run together.
  EXPECT_EQ(most_in_flight, 1);
  // A state machine that throws still completes its cycle.
  ASSERT_TRUE(eventually([&] { return engine->get_engine_status()["cycle_stats"]["successful_cycles"] == 1; }));
  status = engine->get_engine_status();
  // The successful second cycle clears the failure count.
  EXPECT_EQ(status["consecutive_failures"], 0);
  EXPECT_NE(log.text().find("state machine broke"), std::string::npos);
}

TEST_F(EngineTest, ControlOperationsRefuseTheWrongState) {
  // Pause is enabled and each cycle waits at the gate, so the engine stays in "running" while the
  // control calls are checked.
  configure({{"AUTOPILOT_ENABLE_PAUSE", "true"}, {"AUTOPILOT_CYCLE_INTERVAL", "30"}});
  Gate gate;
  auto engine = make_engine(system_clock(), [&] { gate.pass(); });

  EXPECT_EQ(engine->stop_engine(), (json{{"status", "error"}, {"message", "Engine is already stopped"}}));
  EXPECT_EQ(engine->pause_engine()["message"], "Cannot pause engine in state: stopped");
  EXPECT_EQ(engine->resume_engine()["message"], "Cannot resume engine in state: stopped");

  ASSERT_EQ(engine->start_engine(), (json{{"status", "success"}, {"message", "Autopilot engine started"}}));
  ASSERT_TRUE(gate.wait_arrivals(1));
  EXPECT_EQ(engine->engine_state(), "running");
  EXPECT_EQ(engine->start_engine(), (json{{"status", "error"}, {"message", "Engine is already running"}}));
  EXPECT_EQ(engine->resume_engine()["message"], "Cannot resume engine in state: running");
  // Pausing while the cycle is parked at the gate is accepted, and start then refuses with the
  // paused message.
  EXPECT_EQ(engine->pause_engine(), (json{{"status", "success"}, {"message", "Autopilot engine paused"}}));
  EXPECT_EQ(engine->start_engine()["message"], "Engine is already paused");
  EXPECT_EQ(engine->resume_engine(), (json{{"status", "success"}, {"message", "Autopilot engine resumed"}}));
  // The parked cycle is released first so that stop_engine can return success.
  gate.open();
  EXPECT_EQ(engine->stop_engine(), (json{{"status", "success"}, {"message", "Autopilot engine stopped"}}));
  EXPECT_EQ(engine->engine_state(), "stopped");
}

// On the wall clock: the flags are noticed within a second wherever the loop waits.
TEST_F(EngineTest, PauseResumeAndStopTakeEffectWithinOneSecond) {
  // Even with AUTOPILOT_ENABLE_PAUSE false, pause_engine succeeds in this test.
  configure({{"AUTOPILOT_ENABLE_PAUSE", "false"}});
  Gate gate;
  auto engine = make_engine(system_clock(), [&] { gate.pass(); });
  LogCapture log("autopilot_engine");
  using Clock = std::chrono::steady_clock;

  ASSERT_EQ(engine->start_engine()["status"], "success");
  ASSERT_TRUE(gate.wait_arrivals(1));
  ASSERT_EQ(engine->pause_engine()["status"], "success");
  gate.open();  // the cycle under way finishes; the next one waits for the resume
  ASSERT_TRUE(eventually([&] { return log.text().find("Engine paused, waiting for resume...") != std::string::npos; }));
  std::this_thread::sleep_for(300ms);
  // No second cycle began while the engine was paused.
  EXPECT_EQ(gate.arrived(), 1);

  auto t0 = Clock::now();
  ASSERT_EQ(engine->resume_engine()["status"], "success");
  ASSERT_TRUE(gate.wait_arrivals(2));
  // The resume is noticed within a second of the call.
  EXPECT_LT(Clock::now() - t0, 1s);

  ASSERT_EQ(engine->pause_engine()["status"], "success");
  gate.open();
  // Both pauses are logged; stop must then end the paused wait within a second.
  ASSERT_TRUE(eventually([&] { return count_of(log.text(), "Engine paused, waiting for resume...") == 2; }));
  t0 = Clock::now();
  EXPECT_EQ(engine->stop_engine()["status"], "success");
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_EQ(engine->engine_state(), "stopped");
  // Two cycles ran in all.
  EXPECT_EQ(engine->get_engine_status()["cycle_count"], 2);
}

TEST_F(EngineTest, StopEndsABackOffOrAnIntervalWaitWithinOneSecond) {
  using Clock = std::chrono::steady_clock;
  // Covers both waits a stop can cut short: the back-off after a failed reset, and the interval
  // after a successful cycle.
  for (const bool failing : {true, false}) {
    SCOPED_TRACE(failing ? "back-off" : "interval wait");
    configure({{"AUTOPILOT_CYCLE_INTERVAL", "30"}, {"AUTOPILOT_ENABLE_PAUSE", "true"}});
    // The real clock, so each wait would last 30 s if the stop did not end it.
    auto engine = make_engine(system_clock(), [] {}, [failing] {
      if (failing) throw std::runtime_error("no reset");
    });
    LogCapture log("autopilot_engine");
    ASSERT_EQ(engine->start_engine()["status"], "success");
    const std::string waiting = failing ? "Failure 1, backing off for 30.0s" : "⏳ Waiting 30s before next cycle...";
    ASSERT_TRUE(eventually([&] { return log.text().find(waiting) != std::string::npos; }));
    const auto t0 = Clock::now();
    EXPECT_EQ(engine->stop_engine()["status"], "success");
    EXPECT_LT(Clock::now() - t0, 1s);
    ASSERT_TRUE(eventually([&] { return log.text().find("Autopilot engine loop ended") != std::string::npos; }));
    // A stopped back-off skips the interval wait.
    if (failing) {
      // After a stopped back-off the loop ends without starting the interval wait.
      EXPECT_EQ(log.text().find("⏳ Waiting"), std::string::npos);
    }
  }
}

// Shutdown timeout of 5 s on the fake clock: stop_engine waits for the gated cycle until the clock
// passes 5 s, then returns while the cycle is still running.
TEST_F(EngineTest, StopWaitsForARunningCycleOnlyUntilTheShutdownTimeout) {
  configure({{"AUTOPILOT_SHUTDOWN_TIMEOUT", "5"}, {"AUTOPILOT_MAX_CYCLES", "2"}, {"AUTOPILOT_ENABLE_PAUSE", "false"}});
  auto clock = std::make_shared<FakeClock>();
  Gate gate;
  std::atomic<int> in_flight{0}, most_in_flight{0};
  auto engine = make_engine(clock, [&] {
    most_in_flight = std::max(most_in_flight.load(), ++in_flight);
    gate.pass();
    --in_flight;
  });
  LogCapture log("autopilot_engine");

  ASSERT_EQ(engine->start_engine()["status"], "success");
  ASSERT_TRUE(gate.wait_arrivals(1));
  auto stopping = std::async(std::launch::async, [&] { return engine->stop_engine(); });
  // The engine reports "stopping" while stop_engine waits.
  ASSERT_TRUE(eventually([&] { return engine->engine_state() == "stopping"; }));
  // Still waiting, since no fake time has passed yet.
  EXPECT_EQ(stopping.wait_for(50ms), std::future_status::timeout);
  // 6 s is past the 5 s shutdown timeout.
  clock->advance(6s);
  ASSERT_EQ(stopping.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(stopping.get()["status"], "success");
  EXPECT_EQ(engine->engine_state(), "stopped");

  // The old loop is still in its cycle; a new start waits for it and is not overwritten by it.
  ASSERT_EQ(engine->start_engine()["status"], "success");
  // Two permits: one for the old loop's cycle and one for the new loop's. The limit of 2 cycles
  // then ends the new loop.
  gate.open(2);
  ASSERT_TRUE(gate.wait_arrivals(2));
  ASSERT_TRUE(eventually([&] { return stopped(*engine) && count_of(log.text(), "loop ended") == 2; }));
  EXPECT_EQ(engine->get_engine_status()["cycle_count"], 2);
  // The new loop's cycle did not start beside the old one.
  EXPECT_EQ(most_in_flight, 1);
  EXPECT_EQ(count_of(log.text(), "Autopilot engine loop started"), 2);
}

// With a cleanup interval of 0, the cleanup check after cycle 1 throws an integer modulo by zero
// error, which ends the loop as a fatal error.
TEST_F(EngineTest, ZeroCleanUpIntervalEndsTheLoopWithAFatalError) {
  configure({{"AUTOPILOT_MEMORY_CLEANUP", "0"}});
  auto engine = make_engine(std::make_shared<FakeClock>(), [] {});
  LogCapture log("autopilot_engine");
  ASSERT_EQ(engine->start_engine()["status"], "success");
  ASSERT_TRUE(eventually([&] { return stopped(*engine) && log.text().find("loop ended") != std::string::npos; }));
  EXPECT_NE(log.text().find("error:Fatal error in engine loop: integer modulo by zero"), std::string::npos);
  const json status = engine->get_engine_status();
  // The cycle finished and was counted before the error.
  EXPECT_EQ(status["cycle_count"], 1);
  EXPECT_EQ(status["last_error"], "integer modulo by zero");
  EXPECT_EQ(status["engine_state"], "stopped");
}

}  // namespace
}  // namespace vantrel
