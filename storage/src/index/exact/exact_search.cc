#include "storage/index/exact/exact_search.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include <simsimd/simsimd.h>

#include "core/concurrency/join_handle.h"
#include "core/concurrency/parallel_for.h"

namespace storage::index::exact {

namespace {

// simsimd's cosine kernel for 32-bit floats on this processor, which the HNSW index measures with
// too. simsimd keeps what it chose for each kernel in statics that it reads and writes without
// synchronization, and warms them all when first asked for its capabilities; asking once during
// static initialization, before any thread starts, leaves every later call only reading them.
simsimd_metric_dense_punned_t choose_cosine_kernel() noexcept {
  simsimd_kernel_punned_t kernel = nullptr;
  simsimd_capability_t chosen = simsimd_cap_serial_k;
  simsimd_find_kernel_punned(simsimd_metric_cos_k, simsimd_datatype_f32_k, simsimd_capabilities(), simsimd_cap_any_k,
                             &kernel, &chosen);
  // simsimd hands every kernel out as one pointer type; this one is a dense metric. The cast goes
  // through void (*)(), the type that stands for any function.
  return reinterpret_cast<simsimd_metric_dense_punned_t>(reinterpret_cast<void (*)()>(kernel));
}
const simsimd_metric_dense_punned_t kCosineKernel = choose_cosine_kernel();

// Below this many floats compared, one thread scans faster than a split would start.
constexpr std::size_t kParallelFloats = std::size_t{1} << 21;
// Vectors per item of a split scan: enough work per item to make taking it cheap.
constexpr std::size_t kVectorsPerItem = 2048;

struct Hit {
  float distance;
  std::uint64_t id;
};

// The HNSW index's ranking: smaller distance first, NaN after every number, then smaller id.
bool ranks_before(const Hit& a, const Hit& b) noexcept {
  const bool a_nan = std::isnan(a.distance);
  const bool b_nan = std::isnan(b.distance);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.distance != b.distance) return a.distance < b.distance;
  return a.id < b.id;
}

// The best `k` hits seen so far, as a heap whose top is the worst of them.
class Best {
 public:
  explicit Best(std::size_t k) : k_(k) { heap_.reserve(k); }

  void offer(const Hit& hit) {
    if (heap_.size() < k_) {
      heap_.push_back(hit);
      std::ranges::push_heap(heap_, ranks_before);
    } else if (ranks_before(hit, heap_.front())) {
      std::ranges::pop_heap(heap_, ranks_before);
      heap_.back() = hit;
      std::ranges::push_heap(heap_, ranks_before);
    }
  }

  std::vector<Hit>& hits() noexcept { return heap_; }

 private:
  std::size_t k_;
  std::vector<Hit> heap_;
};

void scan(std::span<const IdVector> vectors, std::span<const float> query, const IdFilter& keep, Best& best) {
  for (const auto& [id, vector] : vectors) {
    if (vector.size() != query.size() || (keep && !keep(id))) continue;
    best.offer(Hit{cosine_distance(query, vector), id});
  }
}

}  // namespace

float cosine_distance(std::span<const float> a, std::span<const float> b) noexcept {
  simsimd_distance_t distance = 0;
  kCosineKernel(a.data(), b.data(), std::min(a.size(), b.size()), &distance);
  // The index keeps distances as floats; so does this, to give the same scores.
  return static_cast<float>(distance);
}

std::vector<ScoredId> exact_search(std::span<const IdVector> vectors, std::span<const float> query, std::size_t k,
                                   const IdFilter& keep) {
  if (query.empty() || k == 0 || vectors.empty()) return {};
  k = std::min(k, vectors.size());

  std::vector<Hit> all;
  if (vectors.size() * query.size() < kParallelFloats) {
    Best best(k);
    scan(vectors, query, keep, best);
    all = std::move(best.hits());
  } else {
    const std::size_t items = (vectors.size() + kVectorsPerItem - 1) / kVectorsPerItem;
    const std::size_t workers = std::min(items, std::max<std::size_t>(1, std::thread::hardware_concurrency()));
    std::vector<Best> best;
    best.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) best.emplace_back(k);
    core::concurrency::parallel_for(core::concurrency::shared_pool(), items, workers,
                                    [&](std::size_t item, std::size_t worker) noexcept {
                                      const std::size_t from = item * kVectorsPerItem;
                                      const std::size_t count = std::min(kVectorsPerItem, vectors.size() - from);
                                      scan(vectors.subspan(from, count), query, keep, best[worker]);
                                    });
    for (Best& b : best) all.insert(all.end(), b.hits().begin(), b.hits().end());
  }
  const std::size_t kept = std::min(k, all.size());
  std::ranges::partial_sort(all, all.begin() + static_cast<std::ptrdiff_t>(kept), ranks_before);
  std::vector<ScoredId> out;
  out.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) out.emplace_back(all[i].id, 1.0f - all[i].distance);
  return out;
}

}  // namespace storage::index::exact
