/*
 * A real-time Clock shared as one process-wide instance, where zero or negative waits return at
 * once.
 */
#include "core/clock.hpp"

#include <thread>

namespace vantrel {

void SystemClock::sleep_for(std::chrono::duration<double> duration) {
  if (duration.count() > 0) std::this_thread::sleep_for(duration);
}

std::shared_ptr<Clock> system_clock() {
  static auto clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace vantrel
