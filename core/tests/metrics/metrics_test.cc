/*
 * Checks Metrics. record adds one latency and a cache-hit flag, and snapshot returns the counts
 * and the most recent latencies that fit the window, oldest first. Copies of one Metrics share its
 * state, so records made through copies on several threads all reach the original's snapshot.
 */
#include "core/metrics/metrics.h"

#include <cstdint>
#include <numeric>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace core::metrics {
namespace {

std::vector<std::uint64_t> iota(std::uint64_t first, std::uint64_t last) {
  // Both ends are included: iota(2, 1001) gives the 1000 values 2..1001.
  std::vector<std::uint64_t> out(last - first + 1);
  std::iota(out.begin(), out.end(), first);
  return out;
}

TEST(Metrics, WindowKeepsTheLatestLatenciesOldestFirst) {
  struct Case {
    const char* name;
    std::size_t window;
    std::uint64_t records;  // latencies 1..records
    std::vector<std::uint64_t> kept;
  };
  // 1001 records in a window of 1000 push out latency 1; window 0 keeps no latency, yet total
  // counts every record.
  const Case cases[] = {
      {"window 1000, 1001 records", 1000, 1001, iota(2, 1001)},
      {"window 1000, 999 records", 1000, 999, iota(1, 999)},
      {"window 3 wraps many times", 3, 10, {8, 9, 10}},
      {"window 5, 7 records", 5, 7, {3, 4, 5, 6, 7}},
      {"window 0 keeps nothing", 0, 3, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Metrics m = Metrics::create(c.window);
    for (std::uint64_t i = 1; i <= c.records; ++i) m.record(i, false);
    const MetricsSnapshot s = m.snapshot();
    EXPECT_EQ(s.total, c.records);
    EXPECT_EQ(s.cache_hits, 0u);
    EXPECT_EQ(s.latencies_us, c.kept);
  }
}

TEST(Metrics, CacheHitCountsInBothCounters) {
  const Metrics m = Metrics::create(0);
  m.record(5, true);
  m.record(6, false);
  const MetricsSnapshot s = m.snapshot();
  EXPECT_EQ(s.total, 2u);
  EXPECT_EQ(s.cache_hits, 1u);
  EXPECT_TRUE(s.latencies_us.empty());
}

TEST(Metrics, CopiesShareOneStateAcrossThreads) {
  const Metrics m = Metrics::create(100);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([copy = m, t] {
        // (i + t) % 2 == 0 holds for half of each thread's 500 records, so 2000 records give 1000
        // hits.
        for (int i = 0; i < 500; ++i) copy.record(7, (i + t) % 2 == 0);
      });
    }
  }
  // The jthreads joined when their vector left the block, so every record is in.
  const MetricsSnapshot s = m.snapshot();
  EXPECT_EQ(s.total, 2000u);
  EXPECT_EQ(s.cache_hits, 1000u);
  EXPECT_EQ(s.latencies_us, std::vector<std::uint64_t>(100, 7));
}

}  // namespace
}  // namespace core::metrics
