/*
 * Louvain community detection over entry lists of (source, target, weight) on dense positions,
 * plus PageRank and top-list helpers. build_weighted_graph turns the entries into a symmetric
 * adjacency in compressed rows, summing repeated pairs; louvain_pass takes the total weight, runs
 * local_moving to move nodes greedily between communities by modularity gain, then split_connected
 * to break each community into connected parts. Entries are stably sorted and weights are summed
 * in a fixed order, so the same entry list gives the same floating-point totals.
 */
#include "community/louvain.h"

#include <algorithm>
#include <cmath>

namespace storage::community::detail {

// Stable, so entries with the same source and target keep their input order, which is the order
// their weights are later summed in.
void sort_entries(std::vector<Entry>& entries) {
  std::ranges::stable_sort(entries, [](const Entry& a, const Entry& b) {
    if (a.source != b.source) return a.source < b.source;
    return a.target < b.target;
  });
}

WeightedGraph build_weighted_graph(const EntryGraph& graph) {
  const std::size_t n = graph.node_count;

  // Lay every contribution out by row. Entries are visited in their sorted order, each adding to
  // W[s][t] and then to W[t][s], so within a row the contributions stand in the order the sums take
  // them; `order` keeps that position through the sort by neighbour.
  struct Contribution {
    Index neighbour;
    Index order;
    double weight;
  };
  // Counting sort by row: each entry counts once in its source row and once in its target row, so
  // a self entry (2, 2, w) lands twice in row 2 and W[2][2] becomes 2w.
  std::vector<std::size_t> row_start(n + 1, 0);
  for (const Entry& e : graph.entries) {
    ++row_start[e.source + 1];
    ++row_start[e.target + 1];
  }
  for (std::size_t i = 0; i < n; ++i) row_start[i + 1] += row_start[i];
  std::vector<Contribution> contributions(row_start[n]);
  // fill holds the next free slot of each row.
  std::vector<std::size_t> fill(row_start.begin(), row_start.end() - 1);
  for (const Entry& e : graph.entries) {
    std::size_t at = fill[e.source]++;
    contributions[at] = {e.target, static_cast<Index>(at - row_start[e.source]), e.weight};
    at = fill[e.target]++;
    contributions[at] = {e.source, static_cast<Index>(at - row_start[e.target]), e.weight};
  }

  WeightedGraph w;
  w.offsets.assign(n + 1, 0);
  w.neighbours.reserve(contributions.size());
  w.weights.reserve(contributions.size());
  for (std::size_t row = 0; row < n; ++row) {
    const auto first = contributions.begin() + static_cast<std::ptrdiff_t>(row_start[row]);
    const auto last = contributions.begin() + static_cast<std::ptrdiff_t>(row_start[row + 1]);
    std::sort(first, last, [](const Contribution& a, const Contribution& b) {
      if (a.neighbour != b.neighbour) return a.neighbour < b.neighbour;
      return a.order < b.order;
    });
    for (auto it = first; it != last; ++it) {
      // Merges only with the previous contribution of the same row; the size check stops a row
      // from merging into the last neighbour of the row before it.
      if (w.neighbours.size() > w.offsets[row] && w.neighbours.back() == it->neighbour) {
        w.weights.back() += it->weight;
      } else {
        w.neighbours.push_back(it->neighbour);
        // Adding to 0.0 turns a -0.0 weight into +0.0.
        w.weights.push_back(0.0 + it->weight);
      }
    }
    w.offsets[row + 1] = w.neighbours.size();
  }
  return w;
}

double weighted_degree(const WeightedGraph& w, Index node) {
  double sum = 0.0;
  for (const double weight : w.weights_of(node)) sum += weight;
  return sum;
}

// The gain of joining a community is k_in minus k times its total over 2m; for the node's current
// community its own degree is first taken out, as if the node were removed. A node of zero degree
// gains nothing anywhere.
double modularity_gain(double k_in, double k, double total, bool is_current, double m) {
  if (k <= kEpsilon) return 0.0;
  if (is_current) total -= k;
  return k_in - (k * total) / (m + m);
}

std::vector<Index> local_moving(const WeightedGraph& w, double m) {
  const std::size_t n = w.node_count();
  std::vector<Index> community(n);
  std::vector<double> degree(n);
  std::vector<double> total(n);
  for (Index i = 0; i < n; ++i) {
    community[i] = i;
    degree[i] = weighted_degree(w, i);
    total[i] = degree[i];
  }

  // Per-node scratch: the weight towards each candidate community, reset after every node.
  std::vector<double> k_in(n, 0.0);
  std::vector<char> is_candidate(n, 0);
  std::vector<Index> candidates;

  // Moves take effect at once, updating totals, so later nodes in the same pass see them; passes
  // stop early when a full pass moves nothing.
  for (int pass = 0; pass < kMaxMovingPasses; ++pass) {
    bool moved = false;
    for (Index node = 0; node < n; ++node) {
      const Index current = community[node];
      const double k = degree[node];
      // Every gain is 0 then, and 0 never beats 0 by the threshold.
      if (k <= kEpsilon) continue;

      const auto neighbours = w.neighbours_of(node);
      const auto weights = w.weights_of(node);
      candidates.clear();
      for (std::size_t j = 0; j < neighbours.size(); ++j) {
        const Index c = community[neighbours[j]];
        if (!is_candidate[c]) {
          is_candidate[c] = 1;
          k_in[c] = 0.0;
          candidates.push_back(c);
        }
        k_in[c] += weights[j];
      }
      // The current community is always a candidate, so staying is weighed even with no neighbour
      // left in it.
      if (!is_candidate[current]) {
        is_candidate[current] = 1;
        k_in[current] = 0.0;
        candidates.push_back(current);
      }
      // Scanning in ascending order with a strict margin makes the choice independent of neighbour
      // order: a later candidate replaces the best only by beating it by more than kMoveThreshold,
      // so on ties the node stays.
      std::ranges::sort(candidates);

      Index best = current;
      double best_gain = modularity_gain(k_in[current], k, total[current], true, m);
      for (const Index c : candidates) {
        const double gain = modularity_gain(k_in[c], k, total[c], c == current, m);
        if (gain > best_gain + kMoveThreshold) {
          best = c;
          best_gain = gain;
        }
      }
      // Only the flags are cleared; k_in is reset when a community is next marked.
      for (const Index c : candidates) is_candidate[c] = 0;

      if (best != current) {
        community[node] = best;
        total[current] -= k;
        total[best] += k;
        moved = true;
      }
    }
    if (!moved) break;
  }
  return community;
}

// Walks breadth-first through neighbours with the same label, so a community that local_moving
// left disconnected becomes several parts; the labels themselves are not kept.
std::vector<std::vector<Index>> split_connected(const WeightedGraph& w, std::span<const Index> community) {
  const std::size_t n = w.node_count();
  std::vector<std::vector<Index>> parts;
  std::vector<char> visited(n, 0);
  std::vector<Index> queue;
  // A part is found from its smallest member, the first of it that the ascending scan meets, so
  // the parts come out ordered by their smallest member.
  for (Index start = 0; start < n; ++start) {
    if (visited[start]) continue;
    const Index c = community[start];
    visited[start] = 1;
    queue.assign(1, start);
    for (std::size_t head = 0; head < queue.size(); ++head) {
      for (const Index next : w.neighbours_of(queue[head])) {
        if (visited[next] || community[next] != c) continue;
        visited[next] = 1;
        queue.push_back(next);
      }
    }
    std::ranges::sort(queue);
    parts.push_back(queue);
  }
  return parts;
}

// Each non-self entry appears in two rows, so m is half the sum of all row weights; with no
// positive total every node stays alone, and an empty graph gives no communities.
std::vector<std::vector<Index>> louvain_pass(const EntryGraph& graph) {
  const std::size_t n = graph.node_count;
  if (n == 0) return {};
  const WeightedGraph w = build_weighted_graph(graph);
  double sum = 0.0;
  for (const double weight : w.weights) sum += weight;
  const double m = 0.5 * sum;
  if (m <= kEpsilon) {
    std::vector<std::vector<Index>> singletons(n);
    for (Index i = 0; i < n; ++i) singletons[i] = {i};
    return singletons;
  }
  const std::vector<Index> community = local_moving(w, m);
  return split_connected(w, community);
}

std::vector<double> page_rank(const EntryGraph& graph, int iterations) {
  constexpr double kDamping = 0.85;
  const std::size_t n = graph.node_count;
  if (n == 0) return {};

  // Entries are sorted by source, then target: each source's out list is one run of them, already
  // ordered by target. Weights become transition probabilities times the damping.
  std::vector<std::size_t> out_start(n + 1, 0);
  for (const Entry& e : graph.entries) ++out_start[e.source + 1];
  for (std::size_t i = 0; i < n; ++i) out_start[i + 1] += out_start[i];
  std::vector<double> share(graph.entries.size());
  // A node with no out entries, or whose out weights do not sum above kEpsilon (NaN included), is
  // dangling and passes its rank on evenly instead.
  std::vector<char> dangling(n, 1);
  for (std::size_t i = 0; i < n; ++i) {
    double sum = 0.0;
    for (std::size_t e = out_start[i]; e < out_start[i + 1]; ++e) sum += graph.entries[e].weight;
    if (out_start[i + 1] == out_start[i] || !(sum > kEpsilon)) continue;
    dangling[i] = 0;
    for (std::size_t e = out_start[i]; e < out_start[i + 1]; ++e) {
      share[e] = (graph.entries[e].weight / sum) * kDamping;
    }
  }

  const double count = static_cast<double>(n);
  // With n = 4, each node starts at 0.25 and gets 0.0375 teleport weight per round.
  const double teleport = (1.0 - kDamping) / count;
  std::vector<double> rank(n, 1.0 / count);
  std::vector<double> next(n);
  for (int round = 0; round < iterations; ++round) {
    std::ranges::fill(next, teleport);
    double dangling_sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      if (dangling[i]) {
        dangling_sum += rank[i];
        continue;
      }
      for (std::size_t e = out_start[i]; e < out_start[i + 1]; ++e) {
        const Index j = graph.entries[e].target;
        next[j] = share[e] * rank[i] + next[j];
      }
    }
    // Dangling rank is spread over all nodes: with n = 4, a dangling node of rank 0.4 adds 0.4 *
    // 0.85 / 4 = 0.085 to each.
    if (dangling_sum > 0.0) {
      const double spread = (dangling_sum * kDamping) / count;
      for (double& r : next) r += spread;
    }
    rank.swap(next);
  }
  return rank;
}

// A tenth of n rounded up, at least one: 25 nodes give 3, 5 nodes give 1.
std::size_t top_count(std::size_t n) {
  if (n == 0) return 0;
  const auto count = static_cast<std::size_t>(std::ceil(0.1 * static_cast<double>(n)));
  return std::clamp<std::size_t>(count, 1, n);
}

// NaN ranks after every number, and two NaNs rank before neither, so callers fall back to their
// own tie order.
bool score_ranks_before(double a, double b) noexcept {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a > b;
}

}  // namespace storage::community::detail
