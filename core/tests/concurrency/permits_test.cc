#include "core/concurrency/permits.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/testing/watchdog.h"

namespace core::concurrency {
namespace {

// Many more threads than permits take and give them back as fast as they can: never more holders
// than permits, and every thread gets through (a lost wakeup would leave one asleep for good, and
// the watchdog would end the test).
TEST(Permits, ManyThreadsContendForFewPermitsAndAllGetThrough) {
  constexpr std::size_t kPermits = 3;
  constexpr int kThreads = 32;
  constexpr int kRounds = 2000;
  core::testing::Watchdog watchdog(std::chrono::seconds(60));
  watchdog.step("contending");
  Permits permits(kPermits);
  std::atomic<std::size_t> holders{0};
  std::atomic<std::size_t> most{0};
  std::latch start(kThreads);
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int r = 0; r < kRounds; ++r) {
        permits.acquire();
        const std::size_t now = holders.fetch_add(1) + 1;
        std::size_t seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        holders.fetch_sub(1);
        permits.release();
      }
    });
  }
  threads.clear();
  EXPECT_LE(most.load(), kPermits);
  EXPECT_GE(most.load(), 1u);
}

}  // namespace
}  // namespace core::concurrency
