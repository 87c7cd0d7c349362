// Autopilot timing on the wall clock: how late a due event starts after its scheduled time
// (20 events), and the CPU the engine spends while it waits between cycles.
// Usage: autopilot_timing [events]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "autopilot/autopilot_engine.hpp"
#include "autopilot/autopilot_service.hpp"
#include "config/autopilot_config.hpp"
#include "config/setup_config.hpp"
#include "core/log.hpp"
#include "core/timestamp.hpp"

namespace {

using namespace std::chrono;
using namespace vantrel;

AutopilotServiceOptions offline() {
  AutopilotServiceOptions options;
  options.state_store_factory = [] { return nullptr; };
  options.orchestrator_factory = []() -> std::shared_ptr<OrchestratorService> { throw std::runtime_error("offline"); };
  options.output = [](std::string_view) {};
  return options;
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const auto dir = std::filesystem::temp_directory_path() / "vantrel-autopilot-timing";
  std::filesystem::create_directories(dir);
  std::ostringstream quiet;
  SetupConfig store(ConfigLocations{dir / "app_config.json", dir / ".env"}, quiet);
  store.set("AUTOPILOT_CYCLE_INTERVAL", "5");
  store.set("AUTOPILOT_MAX_CYCLES", "2");
  AutopilotConfig::load(store);
  configure_logging(LogStyle::autopilot, spdlog::level::off);

  // Start lateness: each event is due 1.2 s after it is handed to the wait.
  AutopilotService service(false, offline());
  std::vector<double> late_ms;
  for (int i = 0; i < events; ++i) {
    const auto due = system_clock::now() + milliseconds(1200);
    service._wait_until_execution_time(iso_utc_with_offset(due), "bench-" + std::to_string(i));
    late_ms.push_back(duration<double, std::milli>(system_clock::now() - due).count());
  }
  std::sort(late_ms.begin(), late_ms.end());
  std::printf("autopilot due-event start lateness (%d events): median %.2f ms, max %.2f ms\n", events,
              late_ms[late_ms.size() / 2], late_ms.back());

  // Idle CPU: the whole process, while the engine waits its 5 s between two empty cycles.
  AutopilotEngineOptions options;
  options.service_options = offline();
  options.run_cycle = [] {};
  AutopilotEngine engine(std::move(options));
  engine.start_engine();
  while (engine.get_engine_status()["cycle_count"] != 1) std::this_thread::sleep_for(milliseconds(5));
  std::this_thread::sleep_for(milliseconds(200));
  const double cpu0 = cpu_seconds();
  const auto t0 = steady_clock::now();
  std::this_thread::sleep_for(seconds(4));
  const double cpu = cpu_seconds() - cpu0;
  const double wall = duration<double>(steady_clock::now() - t0).count();
  engine.stop_engine();
  std::printf("autopilot engine CPU between cycles: %.3f ms per second (%.1f%% of one core)\n", cpu / wall * 1000,
              cpu / wall * 100);
  std::filesystem::remove_all(dir);
  return 0;
}
