/*
 * Adapts the exact cosine distance to usearch's punned metric, so the HNSW index scores vector
 * pairs with the same function as exact search.
 */
#include "storage/index/hnsw/usearch_metric.h"

#include <cstdint>

#include "storage/index/exact/exact_search.h"

namespace storage::index::hnsw {

namespace {

namespace us = unum::usearch;

// usearch's signature for a metric of two vectors and their length.
float cosine_distance(std::uintptr_t a, std::uintptr_t b, std::uintptr_t dimensions) {
  // usearch passes both vectors as addresses and the dimension count as an integer. They are
  // turned back into float spans of that length.
  return exact::cosine_distance({reinterpret_cast<const float*>(a), dimensions},
                                {reinterpret_cast<const float*>(b), dimensions});
}

}  // namespace

// Stateless: usearch calls through the function's address using the array-array-size signature,
// and is told the metric is cosine over f32.
us::metric_punned_t usearch_cosine_metric(std::size_t dimensions) noexcept {
  return us::metric_punned_t::stateless(dimensions, reinterpret_cast<std::uintptr_t>(&cosine_distance),
                                        us::metric_punned_signature_t::array_array_size_k, us::metric_kind_t::cos_k,
                                        us::scalar_kind_t::f32_k);
}

}  // namespace storage::index::hnsw
