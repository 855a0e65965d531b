#pragma once

#include <cstddef>

#include <usearch/index_plugins.hpp>

namespace storage::index::hnsw {

// The metric every usearch index of this system measures with: the cosine distance of vectors of
// `dimensions` 32-bit floats by exact::cosine_distance, so that an index and an exact search give
// a vector the same score. usearch's own kernels are not built, so
// an index made or loaded with its built-in metric must be given this one. Thread-safe.
[[nodiscard]] unum::usearch::metric_punned_t usearch_cosine_metric(std::size_t dimensions) noexcept;

}  // namespace storage::index::hnsw
