/*
 * Serves the repository's reads, each under a shared lock on the one structure it reads:
 * idempotency records, nodes, the graph store or edge properties. Results are copied out under the
 * lock, and sorting or merging with a session's own hits or edges runs after the lock is released.
 * While index_building_ is set, searches use exact_search instead of the store.
 */
#include <algorithm>
#include <utility>

#include "storage/repo/repository.h"

namespace storage::repo {

// Stable, so nodes that share an id keep their input order, as happens when get_nodes is given the
// same id twice.
void sort_nodes_by_id(std::vector<core::model::Node>& nodes) {
  std::ranges::stable_sort(nodes, {}, &core::model::Node::id);
}

std::optional<std::vector<std::uint64_t>> Repository::lookup_idempotency(std::string_view key) const {
  std::shared_lock lock(idempotency_mu_);
  // The key is copied into a std::string to probe the map, and a hit returns a copy of the
  // recorded node ids.
  const auto it = idempotency_.find(std::string(key));
  if (it == idempotency_.end()) return std::nullopt;
  return it->second;
}

std::expected<core::model::Node, RepositoryError> Repository::get_node(std::uint64_t id) const {
  std::shared_lock lock(nodes_mu_);
  const auto it = nodes_.find(id);
  if (it == nodes_.end()) return std::unexpected(RepositoryError::of(RepositoryErrc::NotFound));
  return it->second;
}

// Ids with no stored node are skipped, and a repeated id yields its node again. For example, ids
// {9, 3, 5} with 5 absent give nodes 3 then 9.
std::vector<core::model::Node> Repository::get_nodes(std::span<const std::uint64_t> ids) const {
  std::vector<core::model::Node> found;
  {
    std::shared_lock lock(nodes_mu_);
    for (const std::uint64_t id : ids) {
      if (const auto it = nodes_.find(id); it != nodes_.end()) found.push_back(it->second);
    }
  }
  // Sorted after the lock is released, so writers wait only for the copies.
  sort_nodes_by_id(found);
  return found;
}

std::vector<std::uint64_t> Repository::sorted_node_ids() const {
  std::vector<std::uint64_t> ids;
  {
    std::shared_lock lock(nodes_mu_);
    ids.reserve(nodes_.size());
    for (const auto& [id, node] : nodes_) ids.push_back(id);
  }
  std::ranges::sort(ids);
  return ids;
}

std::optional<std::size_t> Repository::embedding_dimension() const {
  std::shared_lock lock(nodes_mu_);
  for (const auto& [id, node] : nodes_) {
    // The first non-empty embedding met in the map's iteration order sets the answer, and no other
    // node is checked against it.
    if (!node.embedding.empty()) return node.embedding.size();
  }
  return std::nullopt;
}

bool Repository::has_embeddings() const { return embedding_dimension().has_value(); }

std::vector<Repository::ScoredId> Repository::scoped_search(std::span<const float> query, std::size_t k,
                                                            const graph::SearchScope& scope) const {
  // While the index is being built, the exact search answers instead, without taking store_mu_.
  if (index_building_.load()) return exact_search(query, k, scope);
  std::shared_lock lock(store_mu_);
  return store_.scoped_search(query, k, scope);
}

std::vector<Repository::ScoredId> Repository::search_with_session(std::span<const float> query, std::size_t k,
                                                                  const session::Session* session) const {
  std::vector<ScoredId> hits;
  if (index_building_.load()) {
    hits = exact_search(query, k);
  } else {
    std::shared_lock lock(store_mu_);
    hits = store_.index_search(query, k);
  }
  if (session == nullptr) return hits;
  return graph::merge_session_hits(hits, *session, query, k);
}

std::vector<graph::AdjacentEdge> Repository::neighbors(std::uint64_t id, const session::Session* session) const {
  std::vector<graph::AdjacentEdge> stored;
  {
    std::shared_lock lock(store_mu_);
    stored = store_.edges_of(id);
  }
  if (session == nullptr) return stored;
  return graph::merge_session_edges(stored, *session, id);
}

graph::EdgePropertyMap Repository::edge_properties_of(std::span<const graph::EdgeKey> keys) const {
  graph::EdgePropertyMap found;
  std::shared_lock lock(edge_properties_mu_);
  for (const graph::EdgeKey& key : keys) {
    // Keys with no recorded properties are left out of the result.
    if (const auto it = edge_properties_.find(key); it != edge_properties_.end()) found.insert(*it);
  }
  return found;
}

}  // namespace storage::repo
