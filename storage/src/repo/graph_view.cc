#include "storage/repo/graph_view.h"

#include "storage/repo/replay.h"
#include "storage/repo/repository.h"

#include <algorithm>
#include <utility>

namespace storage::repo {

GraphView::GraphView(graph::GraphState state, std::string snapshot_id)
    : store_(std::move(state.store)),
      snapshot_id_(std::move(snapshot_id)),
      nodes_(std::make_unique<graph::NodeMap>(std::move(state.nodes))),
      edge_properties_(std::move(state.edge_properties)) {
  store_.apply_deferred_index_when_searched(replay::embedding_lookup(*nodes_));
}

std::vector<std::uint64_t> GraphView::sorted_node_ids() const {
  std::vector<std::uint64_t> ids;
  ids.reserve(nodes_->size());
  for (const auto& [id, node] : *nodes_) ids.push_back(id);
  std::ranges::sort(ids);
  return ids;
}

std::vector<core::model::Node> GraphView::get_nodes(std::span<const std::uint64_t> ids) const {
  std::vector<core::model::Node> found;
  for (const std::uint64_t id : ids) {
    if (const auto it = nodes_->find(id); it != nodes_->end()) found.push_back(it->second);
  }
  sort_nodes_by_id(found);
  return found;
}

std::optional<std::size_t> GraphView::embedding_dimension() const {
  for (const auto& [id, node] : *nodes_) {
    if (!node.embedding.empty()) return node.embedding.size();
  }
  return std::nullopt;
}

bool GraphView::has_embeddings() const { return embedding_dimension().has_value(); }

graph::EdgePropertyMap GraphView::edge_properties_of(std::span<const graph::EdgeKey> keys) const {
  graph::EdgePropertyMap out;
  for (const graph::EdgeKey& key : keys) {
    if (const auto it = edge_properties_.find(key); it != edge_properties_.end()) out.insert(*it);
  }
  return out;
}

}  // namespace storage::repo
