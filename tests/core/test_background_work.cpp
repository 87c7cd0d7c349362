/*
 * Tests BackgroundWork, a pool built with a worker limit that runs the tasks passed to spawn.
 * Every task runs, no more than the limit run at once, and tasks beyond the limit wait instead of
 * being dropped. A task that throws does not stop the others. wait_all blocks until running()
 * reaches zero, and the destructor finishes work still queued.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "core/background_work.hpp"

namespace vantrel {
namespace {

TEST(BackgroundWork, RunsEveryTaskOnAtMostTheBoundedWorkers) {
  std::atomic<int> done{0}, active{0}, peak{0};
  {
    BackgroundWork work(4);
    for (int i = 0; i < 2000; ++i) {
      work.spawn([&, i] {
        int now = ++active;
        // This lifts peak to the highest count seen. When compare_exchange_weak fails, it reloads
        // seen, and the loop ends once now is no longer above seen.
        for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
        }
        --active;
        // Tasks with i a multiple of 7 throw before counting themselves as done.
        if (i % 7 == 0) throw std::runtime_error("task failure stays inside the pool");
        ++done;
      });
    }
    work.wait_all();
    EXPECT_LE(work.workers(), 4u);
    EXPECT_EQ(work.running(), 0u);
  }
  // The multiples of 7 from 0 to 1995 number 286, which is (2000 + 6) / 7, so 1714 tasks finish.
  EXPECT_EQ(done.load(), 2000 - (2000 + 6) / 7);
  EXPECT_LE(peak.load(), 4);
}

TEST(BackgroundWork, QueuedTasksWaitForAFreeWorkerAndAreNeverDropped) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> done{0};
  BackgroundWork work(2);
  for (int i = 0; i < 5; ++i) {
    work.spawn([&] {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return release; });
      ++done;
    });
  }
  // All five tasks block on the flag, so running() counts the three waiting in the queue along
  // with the two on workers.
  EXPECT_EQ(work.running(), 5u);
  EXPECT_EQ(work.workers(), 2u);
  {
    // The flag is set under the mutex, so a task cannot check it and then miss notify_all.
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  work.wait_all();
  EXPECT_EQ(done.load(), 5);
  EXPECT_EQ(work.running(), 0u);
}

TEST(BackgroundWork, DestructionFinishesQueuedWork) {
  std::atomic<int> done{0};
  {
    // With one worker, most of the 50 tasks are still queued when the scope ends.
    BackgroundWork work(1);
    for (int i = 0; i < 50; ++i) work.spawn([&] { ++done; });
  }
  EXPECT_EQ(done.load(), 50);
}

}  // namespace
}  // namespace vantrel
