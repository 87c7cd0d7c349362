#include "core/background_work.hpp"

#include <thread>

#include "core/log.hpp"

namespace vantrel {

void BackgroundWork::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  std::thread([this, task = std::move(task)] {
    try {
      task();
    } catch (const std::exception& e) {
      get_logger("background")->error("Background task failed: {}", e.what());
    } catch (...) {
      get_logger("background")->error("Background task failed");
    }
    std::lock_guard lock(mutex_);
    if (--running_ == 0) idle_.notify_all();
  }).detach();
}

void BackgroundWork::wait_all() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

std::size_t BackgroundWork::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

}  // namespace vantrel
