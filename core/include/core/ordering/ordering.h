#pragma once

// The two result orderings of retrieval: neighbour lists by target then relation, and scored node
// ids by score then id. Header-only and free of dependencies, so that the graph store can order
// its merged results the same way the query engine does.

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <iterator>
#include <ranges>
#include <span>
#include <string_view>
#include <utility>

namespace core::ordering {

// An adjacency entry as the neighbour ordering sees it: a target node id and a relation text.
template <typename E>
concept NeighborCandidate = requires(const E& e) {
  { e.target } -> std::convertible_to<std::uint64_t>;
  { std::string_view(e.relation) };
};

// True when the candidate `a` is ordered before `b`: smaller `target` first, then `relation` in
// byte order (bytes compare unsigned; a text that is a prefix of a longer one comes first). Other
// fields, such as a weight, are not compared.
template <NeighborCandidate E>
bool candidate_before(const E& a, const E& b) noexcept {
  if (a.target != b.target) return a.target < b.target;
  return std::string_view(a.relation) < std::string_view(b.relation);
}

struct CandidateBefore {
  template <NeighborCandidate E>
  bool operator()(const E& a, const E& b) const noexcept {
    return candidate_before(a, b);
  }
};

// Sorts neighbour candidates in place by `candidate_before`. Stable: entries with the same target
// and relation keep their order. Cannot fail.
template <std::ranges::random_access_range R>
  requires NeighborCandidate<std::ranges::range_value_t<R>> &&
           std::sortable<std::ranges::iterator_t<R>, CandidateBefore>
void sort_candidates(R&& candidates) {
  std::ranges::stable_sort(candidates, CandidateBefore{});
}

// True when score `a` ranks before score `b`: higher first. A NaN score cannot be compared with a
// number, so every NaN ranks after every number and all NaNs rank equal; -0.0 and 0.0 rank equal.
// Motivation: "NaN equals everything" is not a strict weak ordering (1 ~ NaN ~ 2 but 2 before 1),
// and a sort given such a comparator has undefined behaviour. Placing NaN last keeps the order
// total, keeps every comparison between two numbers as it was, and lets ids decide among NaNs.
inline bool score_ranks_before(float a, float b) noexcept {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a > b;
}

// A node id with its score (cosine similarity for vector search).
using ScoredId = std::pair<std::uint64_t, float>;

// Sorts scored ids in place: score descending by `score_ranks_before` (NaN scores last), ties by
// node id ascending. Stable, which only matters for repeated (id, score) pairs. Cannot fail.
inline void sort_scored_ids(std::span<ScoredId> scored) {
  std::ranges::stable_sort(scored, [](const ScoredId& a, const ScoredId& b) {
    if (score_ranks_before(a.second, b.second)) return true;
    if (score_ranks_before(b.second, a.second)) return false;
    return a.first < b.first;
  });
}

}  // namespace core::ordering
