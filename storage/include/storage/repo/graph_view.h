#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/model/graph_records.h"
#include "storage/graph/edge_key.h"
#include "storage/graph/graph_state.h"
#include "storage/graph/graph_store.h"

namespace storage::repo {

// A private, immutable copy of the whole graph as it stood at one snapshot id: its own node map,
// vector index, adjacency lists and edge properties, and no idempotency records. Built by
// Repository::view_at_snapshot from durable data, or copied from the live graph when that holds
// exactly the durable position asked for.
//
// A view whose index was deferred while it was rebuilt (replay::load_snapshot) builds that index
// from its node map only when it is first searched; reads of nodes, adjacency, edge properties
// and the index's len and dimension never build it.
//
// Never changed after construction: any number of threads may read it at once without locking
// (holders share it through a std::shared_ptr<const GraphView>). The reads below return copies
// and give the same results as the live-graph reads of the Repository on the same data.
class GraphView {
 public:
  // Takes the store, the nodes and the edge properties of `state` (its idempotency records are
  // dropped); `snapshot_id` is kept exactly as the caller wrote it. A deferred index is left to
  // be built by its first search, from the view's node map.
  GraphView(graph::GraphState state, std::string snapshot_id);

  GraphView(GraphView&&) noexcept = default;
  GraphView& operator=(GraphView&&) noexcept = default;

  // The id the view was asked for, for example with a "+" or leading zeros when so written.
  const std::string& snapshot_id() const noexcept { return snapshot_id_; }
  // Nodes by id; iteration order unspecified.
  const graph::NodeMap& nodes() const noexcept { return *nodes_; }
  // Read with the store's operations (neighbors, search_with_session, edges_of).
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

 private:
  graph::GraphStore store_;
  std::string snapshot_id_;
  // Invariant: never null (outside a moved-from view). Held by pointer so that the index's build
  // can read it wherever the view is moved.
  std::unique_ptr<graph::NodeMap> nodes_;
  graph::EdgePropertyMap edge_properties_;
};

}  // namespace storage::repo
