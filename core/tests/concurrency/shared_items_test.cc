#include "core/concurrency/shared_items.h"

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace core::concurrency {
namespace {

// Every item runs exactly once whatever the run length and however many threads take part, the
// owner's wait sees all the calls wrote, and a thread that comes late calls nothing.
TEST(SharedItems, EachItemRunsOnceAndTheOwnerSeesEveryCall) {
  for (const std::size_t run : {std::size_t{1}, std::size_t{3}, std::size_t{16}, std::size_t{1000}}) {
    SCOPED_TRACE(run);
    constexpr std::size_t kItems = 997;
    SharedItems items(kItems, run);
    std::vector<int> hits(kItems, 0);
    std::atomic<int> last_finishers{0};
    const auto body = [&](std::size_t i) { ++hits[i]; };
    std::vector<std::jthread> helpers;
    for (int t = 0; t < 3; ++t) {
      helpers.emplace_back([&] {
        if (items.take(body)) ++last_finishers;
      });
    }
    if (items.take(body)) ++last_finishers;
    items.wait_all();
    for (std::size_t i = 0; i < kItems; ++i) ASSERT_EQ(hits[i], 1) << i;
    helpers.clear();
    EXPECT_EQ(last_finishers.load(), 1);
    bool called = false;
    EXPECT_FALSE(items.take([&](std::size_t) { called = true; }));
    EXPECT_FALSE(called);
  }
}

TEST(SharedItems, NoItemsMeansNothingToWaitFor) {
  SharedItems items(0);
  EXPECT_FALSE(items.take([](std::size_t) { FAIL(); }));
  items.wait_all();
}

}  // namespace
}  // namespace core::concurrency
