#include "core/metrics/metrics.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace core::metrics {

// The window is a ring over `ring`: `size` latencies starting at `head`. A std::deque would allocate
// and free a block every few dozen samples; the ring allocates only when it doubles.
struct Metrics::State {
  explicit State(std::size_t w) : window(w) {}

  const std::size_t window;
  std::mutex mu;
  // Guarded by mu.
  std::uint64_t total = 0;
  std::uint64_t cache_hits = 0;
  std::vector<std::uint64_t> ring;
  std::size_t head = 0;
  std::size_t size = 0;

  void push_back_locked(std::uint64_t latency_us) {
    if (size == ring.size()) grow_locked();
    ring[(head + size) % ring.size()] = latency_us;
    ++size;
  }

  void pop_front_locked() {
    head = (head + 1) % ring.size();
    --size;
  }

  // Doubles the storage (1 at first), laying the entries out oldest first from index 0.
  void grow_locked() {
    std::vector<std::uint64_t> bigger(std::max<std::size_t>(1, ring.size() * 2));
    for (std::size_t i = 0; i < size; ++i) bigger[i] = ring[(head + i) % ring.size()];
    ring = std::move(bigger);
    head = 0;
  }
};

Metrics::Metrics(std::shared_ptr<State> state) : state_(std::move(state)) {}

Metrics Metrics::create(std::size_t window) { return Metrics(std::make_shared<State>(window)); }

void Metrics::record(std::uint64_t latency_us, bool cache_hit) const {
  std::lock_guard lock(state_->mu);
  ++state_->total;
  if (cache_hit) ++state_->cache_hits;
  state_->push_back_locked(latency_us);
  // Invariant: at most window entries after each call, as each call adds exactly one.
  if (state_->size > state_->window) state_->pop_front_locked();
}

MetricsSnapshot Metrics::snapshot() const {
  std::lock_guard lock(state_->mu);
  MetricsSnapshot out{.total = state_->total, .cache_hits = state_->cache_hits};
  out.latencies_us.reserve(state_->size);
  for (std::size_t i = 0; i < state_->size; ++i) {
    out.latencies_us.push_back(state_->ring[(state_->head + i) % state_->ring.size()]);
  }
  return out;
}

}  // namespace core::metrics
