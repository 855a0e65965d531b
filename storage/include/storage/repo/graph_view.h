#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/graph_records.h"
#include "storage/graph/edge_key.h"
#include "storage/graph/graph_state.h"
#include "storage/graph/graph_store.h"
#include "storage/index/exact/exact_search.h"
#include "storage/index/hnsw/vector_index.h"
#include "storage/session/session.h"

namespace storage::repo {

// The live graph's vector index, as a view taken at the live graph's position searches it: the
// index, its change count (GraphStore::index_changes) and the count when the view was taken.
struct LiveIndex {
  std::shared_ptr<const index::hnsw::VectorIndex> index;
  std::shared_ptr<const std::atomic<std::uint64_t>> changes;
  std::uint64_t stamp = 0;
};

// A private, immutable copy of the whole graph as it stood at one snapshot id: its own node map,
// adjacency lists and edge properties, and no idempotency records. Built by
// Repository::view_at_snapshot from durable data, or copied from the live graph when that holds
// exactly the durable position asked for.
//
// A view never builds a vector index. Its vector search covers the vectors the graph's index would
// hold at its position: its nodes' embeddings of the index's dimension that the index accepted
// (read through VectorIndex::contains when the counts differ). A view taken from the live graph
// searches the live index while that index is unchanged since the view was taken, and compares
// every vector exactly (index::exact::exact_search) once it has changed; a view rebuilt from
// durable data always compares exactly. Either answer ranks each hit at least as well as a search
// of an index built for the view would.
//
// Never changed after construction: any number of threads may read it at once without locking
// (holders share it through a std::shared_ptr<const GraphView>). The reads below return copies
// and give the same results as the live-graph reads of the Repository on the same data.
class GraphView {
 public:
  // Takes the store, the nodes and the edge properties of `state` (its idempotency records are
  // dropped); `snapshot_id` is kept exactly as the caller wrote it. The store's vector index only
  // tells the dimension (a deferred one, as replay::load_snapshot leaves it, is never built) and is
  // then dropped. With `live`, the live index tells them instead, and the view searches it while
  // it is unchanged; `live` must be read under the same locks as the parts of `state`.
  GraphView(graph::GraphState state, std::string snapshot_id, std::optional<LiveIndex> live = std::nullopt);

  GraphView(GraphView&&) noexcept = default;
  GraphView& operator=(GraphView&&) noexcept = default;

  // The id the view was asked for, for example with a "+" or leading zeros when so written.
  const std::string& snapshot_id() const noexcept { return snapshot_id_; }
  // Nodes by id; iteration order unspecified.
  const graph::NodeMap& nodes() const noexcept { return *nodes_; }
  // Read with the store's operations (neighbors, edges_of); its vector index is empty, the view
  // searches with search_with_session.
  const graph::GraphStore& store() const noexcept { return store_; }
  const graph::EdgePropertyMap& edge_properties() const noexcept { return edge_properties_; }

  // Every node id, ascending.
  std::vector<std::uint64_t> sorted_node_ids() const;
  // Copies of the nodes with the given ids, ascending by id (stable); missing ids are skipped and a
  // repeated id gives repeated copies: {9, 3, 9, 4} with 4 missing gives 3, 9, 9.
  std::vector<core::model::Node> get_nodes(std::span<const std::uint64_t> ids) const;
  // The length of the first non-empty embedding met in the node map (map order), or nullopt when
  // no node has one; the view's counterpart of Repository::embedding_dimension.
  std::optional<std::size_t> embedding_dimension() const;
  // Whether some node has a non-empty embedding: embedding_dimension().has_value().
  bool has_embeddings() const;
  // Copies of the given keys with their properties, for the keys that have any (a repeated key
  // gives one entry).
  graph::EdgePropertyMap edge_properties_of(std::span<const graph::EdgeKey> keys) const;

  // The min(k, vector_count()) best of the view's vectors for `query`, as (id, cosine similarity),
  // best first (see the class comment for how); with a session, merged with its nodes
  // (graph::merge_session_hits). Empty for an empty query, one of another length than the
  // vectors, or k = 0. `session` is borrowed for the call.
  std::vector<index::hnsw::ScoredId> search_with_session(std::span<const float> query, std::size_t k,
                                                         const session::Session* session) const;
  // The min(k, n) best of the n vectors of the nodes of `scope` (GraphStore::scoped_nodes), found
  // as search_with_session finds them but among those nodes only: the live index's search among
  // them, or an exact comparison of only their vectors (of all the view's vectors, each checked
  // against the scope, when the scope holds a large share). Empty when the scope names a tenant
  // without nodes and in the cases search_with_session gives none.
  std::vector<index::hnsw::ScoredId> scoped_search(std::span<const float> query, std::size_t k,
                                                   const graph::SearchScope& scope) const;
  // An estimate of the heap bytes the view adds to the process, fixed when it is made: its nodes'
  // records, texts and properties, its adjacency lists, names, tenants' id sets, edge properties
  // and list of vectors, and the embeddings of a view rebuilt from durable data that it holds alone.
  // A view taken from the live graph shares the live nodes' embeddings and the live index, and a
  // rebuilt view shares the live embeddings of the nodes whose vectors have not changed since, so
  // they are not counted (an embedding the live graph replaces later stays held by the view alone).
  std::size_t memory_bytes() const noexcept { return memory_bytes_; }

  // The number of vectors the view searches, and their length (nullopt when there are none).
  std::size_t vector_count() const noexcept { return vectors_.size(); }
  std::optional<std::size_t> vector_dimension() const noexcept { return dimension_; }

 private:
  graph::GraphStore store_;
  std::string snapshot_id_;
  // Invariant: never null (outside a moved-from view). Held by pointer so that `vectors_`, which
  // borrows its embeddings, stays valid wherever the view is moved.
  std::unique_ptr<graph::NodeMap> nodes_;
  graph::EdgePropertyMap edge_properties_;
  // The searched vectors, borrowed from `nodes_`, in map order; all of length `dimension_`.
  std::optional<std::size_t> dimension_;
  std::vector<index::exact::IdVector> vectors_;
  // Whether `vectors_` left out nodes whose embedding has the dimension (the index refused them).
  bool refused_ = false;
  // Present while the view may search the live index.
  std::optional<LiveIndex> live_;
  std::size_t memory_bytes_ = 0;

  // `search` on the live index, when the index is unchanged since the view was taken both before
  // and after it and every hit is one of the view's vectors; nullopt otherwise.
  template <typename Search>
  std::optional<std::vector<index::hnsw::ScoredId>> search_live(const Search& search) const;
};

}  // namespace storage::repo
