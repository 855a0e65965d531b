#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// The steps of community detection over node positions: a graph's node list is ascending by id,
// and a node is named by its position in that list, so position order is id order. Every step
// visits nodes, neighbours and candidates in ascending order and sums in a fixed order, so its
// result depends on the input alone.
namespace storage::community::detail {

// A node's position in its graph's node list. Invariant: a graph has fewer than 2^32 nodes.
using Index = std::uint32_t;

// Double-precision machine epsilon: a total weight or degree at most this is treated as zero.
inline constexpr double kEpsilon = 2.220446049250313e-16;
// A candidate community replaces the best one only when its gain is larger by more than this.
inline constexpr double kMoveThreshold = 1e-12;
// Local moving stops after this many passes even if nodes still move.
inline constexpr int kMaxMovingPasses = 20;

// One directed, weighted entry between node positions.
struct Entry {
  Index source = 0;
  Index target = 0;
  double weight = 0.0;
};

// A directed graph over the positions 0 .. node_count - 1.
// Invariant: `entries` are sorted by (source, target) with a stable sort, so entries of one pair
// keep the order in which they were listed.
struct EntryGraph {
  std::size_t node_count = 0;
  std::vector<Entry> entries;
};

// Sorts entries by (source, target), keeping the order of equal pairs.
void sort_entries(std::vector<Entry>& entries);

// W: the undirected weighted graph of an EntryGraph. Each entry (s, t, w) adds w to W[s][t] and
// then to W[t][s], entries taken in their sorted order, so an edge and its reverse, and parallel
// entries, sum into one weight and a self loop counts 2w. An entry of weight 0 still makes the two
// nodes neighbours. Rows are stored one after the other, each ascending by neighbour.
struct WeightedGraph {
  std::vector<std::size_t> offsets;  // row i is [offsets[i], offsets[i + 1])
  std::vector<Index> neighbours;
  std::vector<double> weights;

  std::size_t node_count() const noexcept { return offsets.empty() ? 0 : offsets.size() - 1; }
  std::span<const Index> neighbours_of(Index node) const noexcept {
    return std::span(neighbours).subspan(offsets[node], offsets[node + 1] - offsets[node]);
  }
  std::span<const double> weights_of(Index node) const noexcept {
    return std::span(weights).subspan(offsets[node], offsets[node + 1] - offsets[node]);
  }
};

WeightedGraph build_weighted_graph(const EntryGraph& graph);

// The sum of the node's row in W, in neighbour order; 0 for an empty row. A self loop counts 2w.
double weighted_degree(const WeightedGraph& w, Index node);

// The gain of moving a node of degree `k` into a community: `k_in` is the weight between the node
// and the community's members (itself included through a self loop), `total` the community's
// total degree, from which the node's own degree is taken when it is the node's current community,
// and `m` the graph's total weight. 0 when k is at most kEpsilon.
double modularity_gain(double k_in, double k, double total, bool is_current, double m);

// Local moving: starting from every node in a community of its own (community = position), up to
// kMaxMovingPasses passes over the nodes in ascending order, each pass only after one that moved a
// node. A node moves to the candidate community (its own and its neighbours', ascending) with the
// best gain; a candidate must beat the best so far by more than kMoveThreshold, so among
// near-equal gains the current community, then the smaller id, wins. Moves are visible to later
// nodes of the same pass. Returns the community id of every node.
std::vector<Index> local_moving(const WeightedGraph& w, double m);

// Splits every community into its connected parts in W (an edge of any weight connects). Returns
// the parts, each ascending, ordered by their smallest member.
std::vector<std::vector<Index>> split_connected(const WeightedGraph& w, std::span<const Index> community);

// One Louvain pass: the communities of `graph`, each ascending, ordered by their smallest member,
// their positions being their ids. Empty for a graph without nodes; every node alone when the total
// weight is at most kEpsilon.
std::vector<std::vector<Index>> louvain_pass(const EntryGraph& graph);

// PageRank with damping 0.85 over the directed entries, `iterations` rounds without a convergence
// test, starting from 1/n. A node whose out-weights sum to at most kEpsilon (or that has none) is
// dangling and spreads its rank over all nodes. Returns the rank of every position.
std::vector<double> page_rank(const EntryGraph& graph, int iterations);

// How many nodes the top list holds out of `n` scored ones: ceil(0.1 × n), at least 1, at most n.
std::size_t top_count(std::size_t n);

// True when `a` ranks before `b` by score: higher first, NaN after every number, all NaNs equal.
bool score_ranks_before(double a, double b) noexcept;

}  // namespace storage::community::detail
