#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "storage/index/hnsw/vector_index.h"

namespace storage::index::exact {

using hnsw::ScoredId;

// One stored vector: a node id and its embedding, borrowed from the caller's nodes.
using IdVector = std::pair<std::uint64_t, std::span<const float>>;

// Which ids a search may return; an empty function keeps every id.
using IdFilter = std::function<bool(std::uint64_t)>;

// Exact nearest-neighbour search: compares `query` with every vector of `vectors` by simsimd's
// cosine kernel, the one the HNSW index measures with, so a vector held by both gets the same
// score from each.
//
// Returns the min(k, n) best of the n vectors whose length is the query's and whose id `keep`
// accepts (all, without `keep`), as (id, 1 - cosine distance): smaller distance first, then
// smaller id; NaN distances come last. Empty for an empty query or k = 0. An id repeated in
// `vectors` may appear once per occurrence. `keep` may be called from several threads at once and must not throw.
//
// Inputs above a few million floats are split over the shared pool (core::concurrency::
// parallel_for); the calling thread takes part, so the search finishes when the pool is busy.
// Borrows `vectors`, `query` and `keep` for the call only. Thread-safe: calls share nothing.
[[nodiscard]] std::vector<ScoredId> exact_search(std::span<const IdVector> vectors, std::span<const float> query,
                                                 std::size_t k, const IdFilter& keep = {});

// The cosine distance of two vectors of the same length, 1 - score: simsimd's kernel, in single
// precision, and below 1e-5 measured again in double precision, so that vectors differing only in
// their last bits have distances that order them rather than all 0. Equal vectors, and vectors of
// one direction whose lengths differ by a power of 2, are at distance 0.
[[nodiscard]] float cosine_distance(std::span<const float> a, std::span<const float> b) noexcept;

}  // namespace storage::index::exact
