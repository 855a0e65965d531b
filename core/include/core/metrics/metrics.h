#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace core::metrics {

// Counts and latencies at one moment, copied out of a Metrics handle.
struct MetricsSnapshot {
  std::uint64_t total = 0;                  // samples recorded
  std::uint64_t cache_hits = 0;             // samples recorded as cache hits
  std::vector<std::uint64_t> latencies_us;  // the latest `window` latencies, oldest first
};

// Query counters and a sliding window of the latest query latencies.
// A cheap handle: copies share one mutex-protected state, and any thread may record through any
// copy concurrently. Recording allocates only when the window's storage doubles; the storage never
// shrinks and stops growing once it holds window + 1 entries. Nothing in the system reads it back
// except through `snapshot`.
class Metrics {
 public:
  // A new, empty state keeping at most `window` latencies. No storage is allocated until the
  // first record.
  [[nodiscard]] static Metrics create(std::size_t window);

  // Counts one sample (and one cache hit when `cache_hit`) and appends `latency_us` to the window,
  // dropping the oldest latency when the window would exceed its size. With window 0 the latency is
  // dropped at once and only the counters move. Cannot fail.
  void record(std::uint64_t latency_us, bool cache_hit) const;

  [[nodiscard]] MetricsSnapshot snapshot() const;

 private:
  struct State;
  explicit Metrics(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

}  // namespace core::metrics
