#pragma once

#include <cstddef>
#include <random>
#include <span>
#include <vector>

#include "storage/index/exact/exact_search.h"

namespace storage::testing {

// A vector of `dimensions` floats drawn from the standard normal distribution.
std::vector<float> random_vector(std::mt19937& rng, std::size_t dimensions);

// The reference answer for vector searches: every cosine distance in double precision, ordered by
// distance, then id; the first min(k, n) as (id, 1 - distance). Vectors of another length
// than `query`, and ids `keep` refuses (when given), are left out.
std::vector<index::hnsw::ScoredId> brute_force_search(std::span<const index::exact::IdVector> vectors,
                                                      std::span<const float> query, std::size_t k,
                                                      const index::exact::IdFilter& keep = {});

}  // namespace storage::testing
