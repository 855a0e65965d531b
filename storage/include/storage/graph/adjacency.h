#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace storage::graph {

// One entry of a node's outgoing adjacency list. A plain value.
struct AdjacentEdge {
  std::string relation;
  std::uint64_t target = 0;
  float weight = 0.0f;

  friend bool operator==(const AdjacentEdge&, const AdjacentEdge&) = default;
};

// Outgoing edge lists by source node id, each list in the order its entries were added.
// Invariant: a list holds at most one entry per (target, relation). A list that lost its last
// entry stays in the map; an absent source and an empty list read the same.
// Not thread-safe: its owner provides exclusive access for changes and shared access for reads.
class Adjacency {
 public:
  // An empty adjacency map.
  Adjacency() = default;

  // Removes the source's entry with the same target and relation (byte for byte), if any, and
  // appends the new entry at the end of the source's list, creating the list when absent.
  // Re-adding an edge therefore moves it to the end with the new weight.
  void upsert(std::uint64_t source, std::uint64_t target, std::string_view relation, float weight);

  // Drops the node's own list, then every entry of the other lists that targets the node, keeping
  // the order of the rest. Lists that become empty stay.
  void remove_node(std::uint64_t id);

  // The node's list in stored order; empty when it has none. Borrowed until the next change.
  std::span<const AdjacentEdge> edges_of(std::uint64_t id) const noexcept;

  // Every source that has a list, also an empty one, ascending.
  std::vector<std::uint64_t> sorted_sources() const;

  // An estimate of the heap bytes the lists hold (graph/memory_estimate.h).
  std::size_t memory_bytes() const noexcept;

 private:
  std::unordered_map<std::uint64_t, std::vector<AdjacentEdge>> lists_;
};

}  // namespace storage::graph
