#include "core/concurrency/parallel_for.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "core/concurrency/join_handle.h"

namespace core::concurrency {
namespace {

using namespace std::chrono_literals;
constexpr auto kTimeout = 10s;

// What a loop did: how often each item ran, the largest worker number seen, and whether two calls
// with the same worker number ever overlapped.
struct Record {
  explicit Record(std::size_t count) : runs(count) {}
  std::vector<std::atomic<int>> runs;
  std::atomic<std::size_t> max_worker{0};
  std::vector<std::atomic<bool>> busy = std::vector<std::atomic<bool>>(64);
  std::atomic<bool> overlapped{false};

  void run(std::size_t item, std::size_t worker) noexcept {
    if (busy[worker].exchange(true)) overlapped = true;
    runs[item].fetch_add(1);
    std::size_t seen = max_worker.load();
    while (worker > seen && !max_worker.compare_exchange_weak(seen, worker)) {
    }
    busy[worker] = false;
  }
};

TEST(ParallelFor, RunsEveryItemOnceWithDistinctWorkerNumbers) {
  struct Case {
    std::size_t count;
    std::size_t workers;
  };
  constexpr Case kCases[] = {{0, 4}, {1, 4}, {2, 2}, {3, 8}, {7, 0}, {7, 1}, {100, 4}, {5000, 16}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.count << " items, " << c.workers << " workers");
    Record record(c.count);
    parallel_for(shared_pool(), c.count, c.workers,
                 [&record](std::size_t item, std::size_t worker) noexcept { record.run(item, worker); });
    for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(record.runs[i].load(), 1) << "item " << i;
    EXPECT_LT(record.max_worker.load(), std::max<std::size_t>(1, c.workers));
    EXPECT_FALSE(record.overlapped.load());
  }
}

// With helpers free to start, the items do run side by side: each of two items waits (bounded)
// until both have begun.
TEST(ParallelFor, HelpersTakeItemsBesideTheCaller) {
  std::mutex mu;
  std::condition_variable cv;
  int begun = 0;
  std::atomic<int> met{0};
  parallel_for(shared_pool(), 2, 2, [&](std::size_t, std::size_t) noexcept {
    std::unique_lock lock(mu);
    ++begun;
    cv.notify_all();
    if (cv.wait_for(lock, kTimeout, [&] { return begun == 2; })) met.fetch_add(1);
  });
  EXPECT_EQ(met.load(), 2);
}

// A pool whose threads are all blocked: the caller runs every item itself and returns; the helpers
// that start once the pool frees up find nothing to do and never touch the finished loop's body.
TEST(ParallelFor, FinishesOnASaturatedPool) {
  asio::thread_pool pool(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch blocked(2);
  std::vector<JoinHandle> blockers;
  for (int i = 0; i < 2; ++i) {
    blockers.push_back(spawn(pool, [&blocked, released] {
      blocked.count_down();
      (void)released.wait_for(kTimeout);
    }));
  }
  blocked.wait();

  constexpr std::size_t kCount = 50;
  auto record = std::make_unique<Record>(kCount);
  parallel_for(pool, kCount, 8, [r = record.get()](std::size_t item, std::size_t worker) noexcept {
    r->run(item, worker);
  });
  for (std::size_t i = 0; i < kCount; ++i) EXPECT_EQ(record->runs[i].load(), 1);
  EXPECT_EQ(record->max_worker.load(), 0u);
  record.reset();  // a late helper touching the body would now read freed memory

  release.set_value();
  for (JoinHandle& h : blockers) ASSERT_TRUE(h.join());
  pool.join();
}

// Called from the only thread of a pool: no helper can start until the loop returns, and it
// returns all the same.
TEST(ParallelFor, RunsFromATaskOfItsOwnPool) {
  asio::thread_pool pool(1);
  std::atomic<int> ran{0};
  JoinHandle task = spawn(pool, [&pool, &ran] {
    parallel_for(pool, 20, 4, [&ran](std::size_t, std::size_t) noexcept { ran.fetch_add(1); });
  });
  ASSERT_TRUE(task.wait_for(kTimeout));
  ASSERT_TRUE(task.join());
  EXPECT_EQ(ran.load(), 20);
  pool.join();
}

}  // namespace
}  // namespace core::concurrency
