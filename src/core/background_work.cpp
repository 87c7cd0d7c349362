/*
 * Runs queued tasks on worker threads started lazily up to a cap, with one mutex guarding the
 * queue, busy count and thread list. work_ready_ wakes workers for new tasks or shutdown; idle_
 * wakes wait_all once nothing is queued or running.
 */
#include "core/background_work.hpp"

#include <charconv>

#include "core/environment.hpp"
#include "core/log.hpp"

namespace vantrel {

namespace {
constexpr std::size_t kDefaultWorkers = 8;
}

std::size_t BackgroundWork::default_workers() {
  auto text = environment().get("VANTREL_BACKGROUND_WORKERS");
  if (!text) return kDefaultWorkers;
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  // Anything but a whole number from 1 to 1024 is rejected; "12abc" stops parsing early and falls
  // back to 8.
  if (ec != std::errc() || end != text->data() + text->size() || value == 0 || value > 1024) {
    get_logger("background")->warn("VANTREL_BACKGROUND_WORKERS={} is not a worker count; using {}", *text,
                                   kDefaultWorkers);
    return kDefaultWorkers;
  }
  return value;
}

// A cap of zero would never start a worker, so it is raised to one.
BackgroundWork::BackgroundWork(std::size_t max_workers) : max_workers_(max_workers == 0 ? 1 : max_workers) {}

BackgroundWork::~BackgroundWork() {
  // Draining first means no queued task is abandoned when the workers are told to stop.
  wait_all();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (auto& t : threads_) t.join();
}

void BackgroundWork::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    // The task is pushed before the check, so the count includes it. With two threads and one
    // busy, 1 + 1 = 2 is not above 2, so no thread is added and the idle one takes it.
    queue_.push_back(std::move(task));
    // A new worker only when every existing one is taken.
    if (threads_.size() < max_workers_ && busy_ + queue_.size() > threads_.size())
      threads_.emplace_back([this] { worker_loop(); });
  }
  work_ready_.notify_one();
}

void BackgroundWork::worker_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, nothing left
    auto task = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    // Unlocked while the task runs, so other workers and spawn are not blocked.
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      get_logger("background")->error("Background task failed: {}", e.what());
    } catch (...) {
      get_logger("background")->error("Background task failed");
    }
    task = nullptr;  // captured state is released before the task counts as done
    lock.lock();
    --busy_;
    if (busy_ == 0 && queue_.empty()) idle_.notify_all();
  }
}

void BackgroundWork::wait_all() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return busy_ == 0 && queue_.empty(); });
}

std::size_t BackgroundWork::running() const {
  std::lock_guard lock(mutex_);
  return busy_ + queue_.size();
}

std::size_t BackgroundWork::workers() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

}  // namespace vantrel
