/*
 * Tests the process-wide Environment returned by environment(). get returns nullopt for an unset
 * name and the stored text otherwise, and get_or falls back both when the name is unset and when
 * its value is empty. set returns false for an empty name, a name containing '=', or a value
 * containing NUL. snapshot returns a map of all variables. The second test runs four threads that
 * set, get and snapshot at once, and checks that no reader sees a partly written value.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/environment.hpp"

namespace vantrel {
namespace {

TEST(Environment, SetGetUnsetAndSnapshot) {
  Environment& env = environment();
  const std::string name = "VANTREL_TEST_ENV_BASIC";
  // Clears any value left by an earlier run, so the nullopt check holds.
  env.unset(name);
  EXPECT_EQ(env.get(name), std::nullopt);
  EXPECT_EQ(env.get_or(name, "fallback"), "fallback");

  ASSERT_TRUE(env.set(name, ""));
  EXPECT_EQ(env.get(name), "");  // set-but-empty is not unset
  EXPECT_EQ(env.get_or(name, "fallback"), "fallback");

  ASSERT_TRUE(env.set(name, "a=b c"));
  EXPECT_EQ(env.get(name), "a=b c");
  EXPECT_EQ(env.snapshot().at(name), "a=b c");

  env.unset(name);
  EXPECT_EQ(env.get(name), std::nullopt);
  EXPECT_FALSE(env.snapshot().contains(name));

  // Each refused call must leave the environment untouched and report false.
  EXPECT_FALSE(env.set("BAD=NAME", "x"));
  EXPECT_FALSE(env.set("", "x"));
  EXPECT_FALSE(env.set(name, std::string("nul\0", 4)));
}

// Each thread writes only its own variable and reads the next thread's variable. Values are runs
// of 1 to 50 'v' characters, so any other character means a torn read.
TEST(Environment, ConcurrentWritersReadersAndSnapshots) {
  Environment& env = environment();
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  std::atomic<int> bad_reads{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string own = "VANTREL_TEST_ENV_T" + std::to_string(t);
      const std::string other = "VANTREL_TEST_ENV_T" + std::to_string((t + 1) % kThreads);
      for (int i = 0; i < kRounds; ++i) {
        // The length i % 50 + 1 is never 0, so an empty value in a snapshot also counts as a bad
        // read.
        env.set(own, std::string(i % 50 + 1, 'v'));
        auto seen = env.get(other);
        // Another thread's value is either unset yet or a complete run of 'v'.
        if (seen && seen->find_first_not_of('v') != std::string::npos) ++bad_reads;
        if (i % 100 == 0) {
          auto all = env.snapshot();
          if (all.contains(own) && all.at(own).empty()) ++bad_reads;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(bad_reads.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    const std::string name = "VANTREL_TEST_ENV_T" + std::to_string(t);
    // The last round is i = 1999, which leaves 1999 % 50 + 1 = 50 characters.
    EXPECT_EQ(env.get(name), std::string((kRounds - 1) % 50 + 1, 'v'));
    env.unset(name);
  }
}

}  // namespace
}  // namespace vantrel
