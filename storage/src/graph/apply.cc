#include "storage/graph/apply.h"

#include <type_traits>

namespace storage::graph {

namespace {

struct OpApplier {
  NodeMap& nodes;
  GraphStore& store;
  IdempotencyMap& idempotency;
  EdgePropertyMap& edge_properties;

  void operator()(const wal::PutNode& op) const {
    nodes.insert_or_assign(op.node.id, op.node);
    // Also for an empty embedding: the index then drops a vector held from an earlier put.
    store.index_insert(op.node.id, op.node.embedding);
  }

  void operator()(const wal::PutEdge& op) const {
    const core::model::Edge& e = op.edge;
    EdgeKey key{e.source, e.target, e.relation};
    if (e.properties.empty()) {
      edge_properties.erase(key);  // an edge logged without properties clears the stored ones
    } else {
      edge_properties.insert_or_assign(std::move(key), e.properties);
    }
    store.add_adjacency(e.source, e.target, e.relation, e.weight);
  }

  void operator()(const wal::DeleteNode& op) const {
    nodes.erase(op.id);
    store.remove_node(op.id);
    std::erase_if(edge_properties,
                  [id = op.id](const auto& entry) { return entry.first.source == id || entry.first.target == id; });
  }

  void operator()(const wal::RecordIdempotency& op) const { idempotency.try_emplace(op.key, op.node_ids); }
};

}  // namespace

void apply(const wal::GraphOp& op, NodeMap& nodes, GraphStore& store, IdempotencyMap& idempotency,
           EdgePropertyMap& edge_properties) {
  std::visit(OpApplier{nodes, store, idempotency, edge_properties}, op.body);
}

void apply(const wal::WalEntry& entry, NodeMap& nodes, GraphStore& store, IdempotencyMap& idempotency,
           EdgePropertyMap& edge_properties) {
  const OpApplier applier{nodes, store, idempotency, edge_properties};
  std::visit(
      [&](const auto& body) {
        if constexpr (std::is_same_v<std::decay_t<decltype(body)>, wal::Batch>) {
          for (const wal::GraphOp& op : body.ops) std::visit(applier, op.body);
        } else {
          applier(body);
        }
      },
      entry.body);
}

}  // namespace storage::graph
