/*
 * Keeps, for each source node id, a list of its outgoing edges, each a target, a relation and a
 * weight. Within one source's list an edge is identified by its (target, relation) pair. Removing
 * a node drops its own list and every edge that points at it.
 */
#include "storage/graph/adjacency.h"

#include <algorithm>

#include "graph/memory_estimate.h"

namespace storage::graph {

// Any edge with the same target and relation is removed first, so a list holds at most one edge
// per pair and the rewritten edge moves to the end. operator[] creates an empty list for a source
// not seen before.
void Adjacency::upsert(std::uint64_t source, std::uint64_t target, std::string_view relation, float weight) {
  std::vector<AdjacentEdge>& list = lists_[source];
  std::erase_if(list, [&](const AdjacentEdge& e) { return e.target == target && e.relation == relation; });
  list.push_back(AdjacentEdge{std::string(relation), target, weight});
}

// Incoming edges can sit in any list, so this scans every stored edge, not only the node's own.
void Adjacency::remove_node(std::uint64_t id) {
  lists_.erase(id);
  for (auto& [source, list] : lists_) {
    std::erase_if(list, [id](const AdjacentEdge& e) { return e.target == id; });
  }
}

std::span<const AdjacentEdge> Adjacency::edges_of(std::uint64_t id) const noexcept {
  const auto it = lists_.find(id);
  if (it == lists_.end()) return {};
  return it->second;
}

// Sorted because the hash map iterates in no specified order.
std::vector<std::uint64_t> Adjacency::sorted_sources() const {
  std::vector<std::uint64_t> sources;
  sources.reserve(lists_.size());
  for (const auto& [source, list] : lists_) sources.push_back(source);
  std::ranges::sort(sources);
  return sources;
}

std::size_t Adjacency::memory_bytes() const noexcept {
  std::size_t bytes = memory::hash_container_bytes(lists_);
  for (const auto& [source, list] : lists_) {
    bytes += list.capacity() * sizeof(AdjacentEdge);
    for (const AdjacentEdge& edge : list) bytes += memory::string_bytes(edge.relation);
  }
  return bytes;
}

}  // namespace storage::graph
