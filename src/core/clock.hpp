#pragma once
// The one door to wall-clock time and waiting, so tests can run the real delays in no time.
#include <chrono>
#include <memory>

namespace vantrel {

class Clock {
 public:
  using time_point = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  virtual void sleep_for(std::chrono::duration<double> duration) = 0;
};

class SystemClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::system_clock::now(); }
  void sleep_for(std::chrono::duration<double> duration) override;
};

// The process-wide clock used where none is injected.
std::shared_ptr<Clock> system_clock();

}  // namespace vantrel
