#pragma once
// A clock whose sleeps return at once and move its time forward, so the real delays of the
// code under test take no wall time. Every sleep is recorded for assertions.
#include <chrono>
#include <mutex>
#include <vector>

#include "core/clock.hpp"

namespace vantrel::test {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(time_point start = std::chrono::system_clock::now()) : now_(start) {}

  time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void sleep_for(std::chrono::duration<double> duration) override {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(duration.count());
    if (duration.count() > 0)
      now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
  }
  void set(time_point t) {
    std::lock_guard lock(mutex_);
    now_ = t;
  }
  void advance(std::chrono::duration<double> d) {
    std::lock_guard lock(mutex_);
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
  // Seconds asked for by each sleep, in order.
  std::vector<double> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  double total_slept() const {
    std::lock_guard lock(mutex_);
    double sum = 0;
    for (double s : sleeps_) sum += s;
    return sum;
  }

 private:
  mutable std::mutex mutex_;
  time_point now_;
  std::vector<double> sleeps_;
};

}  // namespace vantrel::test
