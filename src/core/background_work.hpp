#pragma once
// Work that outlives the request that began it, run on a bounded pool of worker threads with a
// queue in front. Nothing handed over is ever dropped: the queue takes every task (a queued
// task is a few small values), and wait_all blocks until the queue is empty and every worker idle.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vantrel {

class BackgroundWork {
 public:
  // Workers are started on demand, up to `max_workers` (at least one).
  explicit BackgroundWork(std::size_t max_workers = default_workers());
  ~BackgroundWork();
  BackgroundWork(const BackgroundWork&) = delete;
  BackgroundWork& operator=(const BackgroundWork&) = delete;

  // Queues `task`; an escaping exception is logged, never thrown on.
  void spawn(std::function<void()> task);
  // Blocks until every queued and running task has returned.
  void wait_all();
  // Tasks queued or running.
  std::size_t running() const;
  std::size_t workers() const;
  std::size_t max_workers() const { return max_workers_; }

  // VANTREL_BACKGROUND_WORKERS when it holds a positive integer, else 8.
  static std::size_t default_workers();

 private:
  void worker_loop();

  const std::size_t max_workers_;
  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t busy_ = 0;
  bool stopping_ = false;
};

}  // namespace vantrel
