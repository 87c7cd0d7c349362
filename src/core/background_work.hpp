#pragma once
// Threads that must finish before the program ends (work that outlives the request that began it).
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace vantrel {

class BackgroundWork {
 public:
  // Runs `task` on a thread of its own; an escaping exception is logged, never thrown on.
  void spawn(std::function<void()> task);
  // Blocks until every spawned task has returned.
  void wait_all();
  std::size_t running() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
};

}  // namespace vantrel
