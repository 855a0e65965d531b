/*
 * Replays write-ahead-log operations into the node map, the graph store, the idempotency map and
 * the edge property map. One visitor handles every kind of operation. Its Move parameter chooses
 * whether an operation's contents are copied out of a const entry or moved out of an rvalue one. A
 * batch entry is unfolded into its operations in their listed order. For node puts and deletes,
 * the store is told about the old and new node before the node map changes, so it can still read
 * the node being replaced.
 */
#include "storage/graph/apply.h"

#include <type_traits>
#include <utility>

namespace storage::graph {

namespace {

// Applies operations; with Move the operations' contents are moved out instead of copied.
template <bool Move>
struct OpApplier {
  using PutNodeRef = std::conditional_t<Move, wal::PutNode&, const wal::PutNode&>;
  using PutEdgeRef = std::conditional_t<Move, wal::PutEdge&, const wal::PutEdge&>;
  using RecordRef = std::conditional_t<Move, wal::RecordIdempotency&, const wal::RecordIdempotency&>;

  NodeMap& nodes;
  GraphStore& store;
  IdempotencyMap& idempotency;
  EdgePropertyMap& edge_properties;

  // With Move this yields an rvalue, so insert_or_assign and try_emplace move from the operation;
  // otherwise it yields a const reference and they copy.
  template <typename T>
  static decltype(auto) take(T& value) {
    if constexpr (Move) {
      return std::move(value);
    } else {
      return std::as_const(value);
    }
  }

  void operator()(PutNodeRef op) const {
    const std::uint64_t id = op.node.id;
    // The previous node must be found before insert_or_assign overwrites it, because note_node
    // compares its tenant and retention limit with the new one's.
    const auto old = nodes.find(id);
    store.note_node(id, old != nodes.end() ? &old->second : nullptr, &op.node);
    const auto [at, inserted] = nodes.insert_or_assign(id, take(op.node));
    // Also for an empty embedding: the index then drops a vector held from an earlier put.
    store.index_insert(id, at->second.embedding);
  }

  void operator()(PutEdgeRef op) const {
    auto& e = op.edge;
    // The key copies the fields it needs before the properties may be moved out below.
    EdgeKey key{e.source, e.target, e.relation};
    if (e.properties.empty()) {
      edge_properties.erase(key);  // an edge logged without properties clears the stored ones
    } else {
      edge_properties.insert_or_assign(std::move(key), take(e.properties));
    }
    store.add_adjacency(e.source, e.target, e.relation, e.weight);
  }

  // A delete carries only an id, so it is taken by const reference in both modes. An id missing
  // from the node map still has its adjacency, index entry and edge properties cleared.
  void operator()(const wal::DeleteNode& op) const {
    if (const auto old = nodes.find(op.id); old != nodes.end()) {
      store.note_node(op.id, &old->second, nullptr);
      nodes.erase(old);
    }
    store.remove_node(op.id);
    // Drops the properties of every edge touching the node, in either direction, matching the
    // store, which drops both the node's own list and the edges pointing at it.
    std::erase_if(edge_properties,
                  [id = op.id](const auto& entry) { return entry.first.source == id || entry.first.target == id; });
  }

  void operator()(RecordRef op) const {
    // The first record of a key is kept; a later one is dropped without touching the first.
    idempotency.try_emplace(take(op.key), take(op.node_ids));
  }
};

// The body's constness follows the entry's. That is what selects the applier's const or non-const
// overloads, and so whether take copies or moves.
template <bool Move, typename Entry>
void apply_entry(Entry&& entry, const OpApplier<Move>& applier) {
  std::visit(
      [&](auto&& body) {
        if constexpr (std::is_same_v<std::decay_t<decltype(body)>, wal::Batch>) {
          for (auto& op : body.ops) std::visit(applier, op.body);
        } else {
          applier(body);
        }
      },
      entry.body);
}

}  // namespace

void apply(const wal::GraphOp& op, NodeMap& nodes, GraphStore& store, IdempotencyMap& idempotency,
           EdgePropertyMap& edge_properties) {
  std::visit(OpApplier<false>{nodes, store, idempotency, edge_properties}, op.body);
}

void apply(const wal::WalEntry& entry, NodeMap& nodes, GraphStore& store, IdempotencyMap& idempotency,
           EdgePropertyMap& edge_properties) {
  apply_entry(entry, OpApplier<false>{nodes, store, idempotency, edge_properties});
}

void apply(wal::WalEntry&& entry, NodeMap& nodes, GraphStore& store, IdempotencyMap& idempotency,
           EdgePropertyMap& edge_properties) {
  apply_entry(entry, OpApplier<true>{nodes, store, idempotency, edge_properties});
}

}  // namespace storage::graph
