#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/model/graph_records.h"
#include "storage/graph/adjacency.h"
#include "storage/graph/retention_ids.h"
#include "storage/graph/scoped_nodes.h"
#include "storage/index/hnsw/vector_index.h"
#include "storage/repo/index_memory.h"
#include "storage/session/session.h"

namespace storage::graph {

using index::hnsw::ScoredId;

// The node property that names the tenant a node belongs to, compared byte for byte.
inline constexpr std::string_view kTenantProperty = "tenant";

// The part of the in-memory graph that answers structural and vector questions: the vector index
// over node embeddings, the outgoing adjacency lists, the name map, the ids of each tenant's nodes
// and the nodes' ids by retention limit (of the whole graph and of each tenant). The node map, the
// idempotency records and the edge properties are kept beside it (see GraphState), so that each
// part can sit behind its own lock.
//
// Holds no locks: callers provide exclusive access for changes and shared access for reads. It is
// never persisted; after a restart it is rebuilt from a snapshot file and the graph log.
// Movable, not copyable (it owns its index).
class GraphStore {
 public:
  // An empty store with a new, empty HnswIndex, settings normalised from `index_options`.
  explicit GraphStore(const repo::IndexMemoryOptions& index_options);
  // The same over a given index (tests observe the calls the store makes).
  GraphStore(const repo::IndexMemoryOptions& index_options, std::unique_ptr<index::hnsw::VectorIndex> index);

  GraphStore(GraphStore&&) noexcept = default;
  GraphStore& operator=(GraphStore&&) noexcept = default;

  // Stores `vector` under `id` in the vector index, replacing any vector held for it; an empty
  // vector only removes. Index failures are logged by the index and absorbed.
  void index_insert(std::uint64_t id, std::span<const float> vector);

  // Defers the vector index's changes for a rebuild (VectorIndex::defer_changes): until
  // `apply_deferred_index`, index_insert and remove_node only record which ids keep a vector.
  void defer_index_changes();
  // Stores the recorded ids' vectors, each taken from `lookup` (VectorIndex::apply_deferred).
  void apply_deferred_index(const index::hnsw::VectorLookup& lookup);
  // The same, run by the index's first search or change (VectorIndex::apply_deferred_when_searched);
  // what `lookup` reads must outlive the store.
  void apply_deferred_index_when_searched(index::hnsw::VectorLookup lookup);

  // Moves node `id` from the tenant and the retention limit of `before` to those of `after`, in the
  // tenants' id sets (the value of their kTenantProperty; a node without one, or an absent node,
  // is in none) and in the ids by retention limit (retention_limit) of the graph and of the
  // tenants. The graph's apply calls it for every put and delete, with the node's old and new
  // record.
  void note_node(std::uint64_t id, const core::model::Node* before, const core::model::Node* after);
  // The ids of the nodes whose tenant is `tenant`; nullptr when there are none. Borrowed until the
  // next change of the store.
  const index::hnsw::IdSet* tenant_ids(std::string_view tenant) const;
  // The nodes of `scope` as a search's selection, borrowing this store's id sets until its next
  // change; nullopt when the scope names a tenant without nodes. A second at which no node of the
  // scope has expired is dropped from it, so that a scope without a tenant whose nodes are all
  // live selects all.
  std::optional<ScopedNodes> scoped_nodes(const SearchScope& scope) const;
  // The k best hits among the nodes of `scope`: index_search when it selects all, else the
  // index's search among its nodes (VectorIndex::search_among over scoped_nodes), which scores
  // them as index_search does and costs what the selected nodes cost, not what the others do.
  // Empty when the scope names a tenant without nodes.
  std::vector<ScoredId> scoped_search(std::span<const float> query, std::size_t k, const SearchScope& scope) const;

  // A new store with the same index options, copies of this store's adjacency lists, names,
  // tenants' id sets and ids by retention limit, and a new, empty vector index: a read view taken
  // from the live graph searches the live index (shared_index) instead.
  GraphStore copy_without_index() const;

  // Replaces the vector index (the open's, with one loaded from the index file). `index` must not
  // be null.
  void replace_index(std::unique_ptr<index::hnsw::VectorIndex> index);

  // The vector index, shared with a read view taken at the live graph's position: the view searches
  // it for as long as `index_changes` says it is unchanged. The index itself is thread-safe.
  std::shared_ptr<const index::hnsw::VectorIndex> shared_index() const noexcept { return index_; }
  // Counts the changes this store made to its vector index (inserts, removals, a released hold, a
  // deferred build, a replaced index); each is counted before the index is touched. So a reader that
  // reads the same count before and after its search of `shared_index` knows no change reached the
  // index meanwhile. Shared with the same views; never null.
  std::shared_ptr<const std::atomic<std::uint64_t>> index_changes() const noexcept { return index_changes_; }

  // Holds the vector index's changes (nothing when already holding): until
  // `release_index_changes`, index_insert and remove_node only note the id whose vector changes.
  void hold_index_changes();
  // Ends holding: each noted id gets `lookup(id)` as its vector (an empty span: none) through one
  // VectorIndex::insert_many. The index then holds what the held changes made one by one would
  // have left when every non-empty vector among them has the index's dimension (or the index was
  // empty and they share one length). Nothing when not holding.
  void release_index_changes(const index::hnsw::VectorLookup& lookup);

  // Removes the node's vector, its outgoing list and every adjacency entry targeting it, then every
  // name that maps to it. The node map and the edge properties are not touched.
  void remove_node(std::uint64_t id);

  // Adds or replaces the adjacency entry (source -> target, relation) with `weight`; see
  // Adjacency::upsert.
  void add_adjacency(std::uint64_t source, std::uint64_t target, std::string_view relation, float weight);

  // Copies of the node's outgoing entries in stored order; empty when it has none.
  std::vector<AdjacentEdge> edges_of(std::uint64_t id) const;

  // The vector index's answer for `query` and `k`, unchanged: at most k (id, score) pairs, best
  // first; empty when the index is empty, the query is empty or of another length, or k is 0.
  std::vector<ScoredId> index_search(std::span<const float> query, std::size_t k) const;

  // The node's outgoing entries. Without a session: copies in stored order. With one: merged with
  // the session's edges leaving the node and sorted by target, then relation (merge_session_edges).
  // `session` is borrowed for the call.
  std::vector<AdjacentEdge> neighbors(std::uint64_t id, const session::Session* session) const;

  // Vector search. Without a session: index_search unchanged. With one: the hits merged with the
  // session's nodes, sorted by score descending then id ascending, cut to k
  // (merge_session_hits). `session` is borrowed for the call.
  std::vector<ScoredId> search_with_session(std::span<const float> query, std::size_t k,
                                            const session::Session* session) const;

  // An estimate of the heap bytes of the adjacency lists, the names, the tenants' id sets and the
  // ids by retention limit; the vector index is not counted.
  std::size_t memory_bytes() const noexcept;

  const repo::IndexMemoryOptions& index_options() const noexcept { return index_options_; }
  const repo::IndexMemorySettings& memory() const noexcept { return memory_; }
  const index::hnsw::VectorIndex& index() const noexcept { return *index_; }
  const Adjacency& adjacency() const noexcept { return adjacency_; }
  // Name to node id. Nothing adds names; removing a node drops the names that map to it.
  const std::unordered_map<std::string, std::uint64_t>& names() const noexcept { return names_; }

 private:
  // Adds one to the index's change count; called before each change of the index.
  void count_index_change() noexcept;

  // Stored at construction; only copy_without_index reads them afterwards.
  repo::IndexMemoryOptions index_options_;
  repo::IndexMemorySettings memory_;

  // Invariant: never null (outside a moved-from store), as is `index_changes_`.
  std::shared_ptr<index::hnsw::VectorIndex> index_;
  std::shared_ptr<std::atomic<std::uint64_t>> index_changes_;
  Adjacency adjacency_;
  std::unordered_map<std::string, std::uint64_t> names_;
  // The ids of one tenant's nodes: as a set, and by retention limit.
  struct TenantNodes {
    index::hnsw::IdSet ids;
    RetentionIds by_limit;
  };
  // Node ids by tenant; a tenant without nodes has no entry.
  std::unordered_map<std::string, TenantNodes> tenants_;
  // Every node's id by retention limit, and the limit of each node that has one.
  RetentionIds by_limit_;
  RetentionLimits limits_;
  // Present while holding: the ids whose vectors changed, first change first.
  std::optional<std::vector<std::uint64_t>> held_;
};

}  // namespace storage::graph
