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

// The kernel computes in single precision: below about this distance its result is rounding
// error, and vectors that differ only in their last bits (one text embedded twice by a model whose
// output is not stable bit for bit) all come out at distance 0 from each other. A graph index
// cannot order such ties, and drops the newest of them from every full neighbour list, leaving it
// without a way in; so distances this small are measured again in double precision.
constexpr double kNearlyEqual = 1e-5;

// 1 - cos(a, b) as half the squared distance of the unit vectors, in double precision: exact to
// far below kNearlyEqual. `kernel` (its single-precision value) stands when a norm is 0.
double close_cosine_distance(std::span<const float> a, std::span<const float> b, double kernel) noexcept {
  double aa = 0;
  double bb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    aa += static_cast<double>(a[i]) * a[i];
    bb += static_cast<double>(b[i]) * b[i];
  }
  if (aa == 0 || bb == 0) return kernel;
  const double scale_a = 1 / std::sqrt(aa);
  const double scale_b = 1 / std::sqrt(bb);
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = a[i] * scale_a - b[i] * scale_b;
    sum += d * d;
  }
  return sum / 2;
}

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
  const std::size_t n = std::min(a.size(), b.size());
  simsimd_distance_t distance = 0;
  kCosineKernel(a.data(), b.data(), n, &distance);
  if (distance <= kNearlyEqual) distance = close_cosine_distance(a.first(n), b.first(n), distance);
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
