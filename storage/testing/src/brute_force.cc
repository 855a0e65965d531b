/*
 * Test helpers: random vectors with standard normal elements, and an exact nearest-neighbour
 * search that scores every vector by cosine distance.
 */
#include "storage/testing/brute_force.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

namespace storage::testing {

std::vector<float> random_vector(std::mt19937& rng, std::size_t dimensions) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(dimensions);
  for (float& x : v) x = normal(rng);
  return v;
}

std::vector<index::hnsw::ScoredId> brute_force_search(std::span<const index::exact::IdVector> vectors,
                                                      std::span<const float> query, std::size_t k,
                                                      const index::exact::IdFilter& keep) {
  std::vector<std::pair<double, std::uint64_t>> all;
  for (const auto& [id, v] : vectors) {
    if (v.size() != query.size() || (keep && !keep(id))) continue;
    double dot = 0;
    double qq = 0;
    double vv = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
      dot += double(query[i]) * v[i];
      qq += double(query[i]) * query[i];
      vv += double(v[i]) * v[i];
    }
    // The distance is 1 minus the cosine. For query (1,0) and v (1,1): dot 1, qq 1, vv 2, so the
    // distance is 1 − 1/√2 ≈ 0.293.
    all.emplace_back(1.0 - dot / std::sqrt(qq * vv), id);
  }
  const std::size_t kept = std::min(k, all.size());
  // Pairs compare by distance, then id on ties. Only the first kept elements are sorted, and k of
  // 0 or no vectors gives an empty result.
  std::ranges::partial_sort(all, all.begin() + static_cast<std::ptrdiff_t>(kept));
  std::vector<index::hnsw::ScoredId> out;
  for (std::size_t i = 0; i < kept; ++i) {
    // The score given back is the similarity, 1 − distance, narrowed to float.
    out.emplace_back(all[i].second, float(1.0 - all[i].first));
  }
  return out;
}

}  // namespace storage::testing
