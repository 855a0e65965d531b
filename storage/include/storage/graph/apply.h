#pragma once

#include <utility>

#include "storage/graph/graph_state.h"
#include "storage/wal/wal_entry.h"

// Applying logged operations: the one way the in-memory graph changes. The same code runs for a
// commit, for the replay at start-up and for a read view's replay, so a replayed log rebuilds
// exactly the graph the live process had. Applying cannot fail: vector-index failures are logged
// and absorbed by the index, and the rest of the operation still takes effect. The caller holds
// every part exclusively for the call.
namespace storage::graph {

// Applies one operation to the four parts:
// - PutNode: notes the node's tenant and retention limit (GraphStore::note_node), stores a copy of
//   the node under its id (replacing any), then puts its embedding into the vector index (an empty
//   embedding only removes the id's vector). Adjacency, edge properties and idempotency records
//   are untouched.
// - PutEdge: stores a copy of the edge's properties under its key, or removes the key's entry when
//   the edge has none; then upserts the adjacency entry. The endpoints need not exist.
// - DeleteNode: removes the node (and its id from its tenant's ids and from the ids by retention
//   limit), its vector, its outgoing list and every entry targeting it, the names mapping to it,
//   and every edge-property entry with it as source or target. Idempotency records naming it stay.
// - RecordIdempotency: stores the key's node ids unless the key is already known (the first
//   record for a key stays).
void apply(const wal::GraphOp& op, NodeMap& nodes, GraphStore& store, IdempotencyMap& idempotency,
           EdgePropertyMap& edge_properties);

// Applies one entry: a single operation as above, or each operation of a batch in list order (an
// empty batch changes nothing).
void apply(const wal::WalEntry& entry, NodeMap& nodes, GraphStore& store, IdempotencyMap& idempotency,
           EdgePropertyMap& edge_properties);

// The same, taking the entry's nodes, texts and maps instead of copying them; for callers that
// drop the entry afterwards (a replay, a commit). `entry` is left valid but unspecified.
void apply(wal::WalEntry&& entry, NodeMap& nodes, GraphStore& store, IdempotencyMap& idempotency,
           EdgePropertyMap& edge_properties);

// The same on a whole rebuilt graph.
inline void apply(const wal::WalEntry& entry, GraphState& state) {
  apply(entry, state.nodes, state.store, state.idempotency, state.edge_properties);
}
inline void apply(wal::WalEntry&& entry, GraphState& state) {
  apply(std::move(entry), state.nodes, state.store, state.idempotency, state.edge_properties);
}

}  // namespace storage::graph
