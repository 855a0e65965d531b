#include "storage/repo/graph_view.h"

#include "graph/memory_estimate.h"
#include "storage/graph/session_merge.h"
#include "storage/index/hnsw/hnsw_index.h"
#include "storage/repo/replay.h"
#include "storage/repo/repository.h"

#include <algorithm>
#include <utility>

namespace storage::repo {

GraphView::GraphView(graph::GraphState state, std::string snapshot_id, std::optional<LiveIndex> live)
    : store_(std::move(state.store)),
      snapshot_id_(std::move(snapshot_id)),
      nodes_(std::make_unique<graph::NodeMap>(std::move(state.nodes))),
      edge_properties_(std::move(state.edge_properties)) {
  // A deferred index answers contains, len and dimension once its build is waiting; it never runs.
  if (!live) store_.apply_deferred_index_when_searched(replay::embedding_lookup(*nodes_));
  const index::hnsw::VectorIndex& held = live ? *live->index : store_.index();
  dimension_ = held.dimension();
  if (dimension_) {
    vectors_.reserve(held.len());
    for (const auto& [id, node] : *nodes_) {
      if (node.embedding.size() == *dimension_) vectors_.emplace_back(id, node.embedding);
    }
    // A node may have a vector of the dimension that the index refused (the dimension was fixed
    // and released again before it was put, say); the index's own ids settle it, as a replay in
    // order would.
    if (vectors_.size() != held.len()) {
      refused_ = true;
      std::erase_if(vectors_, [&held](const index::exact::IdVector& v) { return !held.contains(v.first); });
    }
  }
  const bool shares_embeddings = live.has_value();
  if (live) live_ = std::move(live);
  store_.replace_index(std::make_unique<index::hnsw::HnswIndex>());

  memory_bytes_ = store_.memory_bytes() + graph::memory::hash_container_bytes(*nodes_) +
                  graph::memory::hash_container_bytes(edge_properties_) +
                  vectors_.capacity() * sizeof(index::exact::IdVector);
  for (const auto& [id, node] : *nodes_) {
    memory_bytes_ += graph::memory::node_bytes(node, !shares_embeddings && node.embedding.held_alone());
  }
  for (const auto& [key, properties] : edge_properties_) {
    memory_bytes_ += graph::memory::string_bytes(key.relation) + graph::memory::string_map_bytes(properties);
  }
}

template <typename Search>
std::optional<std::vector<index::hnsw::ScoredId>> GraphView::search_live(const Search& search) const {
  if (!live_ || live_->changes->load(std::memory_order_acquire) != live_->stamp) return std::nullopt;
  std::vector<index::hnsw::ScoredId> hits = search(*live_->index);
  // Unchanged after the search too: no change reached the index while it ran, so it held the
  // view's vectors; every hit is still checked against the view, which costs one lookup each.
  if (live_->changes->load(std::memory_order_acquire) != live_->stamp) return std::nullopt;
  const bool held = std::ranges::all_of(hits, [this](const index::hnsw::ScoredId& hit) {
    const auto it = nodes_->find(hit.first);
    return it != nodes_->end() && it->second.embedding.size() == dimension_;
  });
  if (!held) return std::nullopt;
  return hits;
}

std::vector<index::hnsw::ScoredId> GraphView::search_with_session(std::span<const float> query, std::size_t k,
                                                                  const session::Session* session) const {
  auto live = search_live([&](const index::hnsw::VectorIndex& index) { return index.search(query, k); });
  std::vector<index::hnsw::ScoredId> hits = live ? std::move(*live) : index::exact::exact_search(vectors_, query, k);
  if (session == nullptr) return hits;
  return graph::merge_session_hits(hits, *session, query, k);
}

std::vector<index::hnsw::ScoredId> GraphView::scoped_search(std::span<const float> query, std::size_t k,
                                                            const graph::SearchScope& scope) const {
  const std::optional<graph::ScopedNodes> nodes = store_.scoped_nodes(scope);
  if (!nodes) return {};
  if (nodes->selects_all()) return search_with_session(query, k, nullptr);
  if (!dimension_) return {};
  auto live = search_live([&](const index::hnsw::VectorIndex& index) { return index.search_among(query, k, *nodes); });
  if (live) return std::move(*live);
  // A scope with a small share is compared on its own vectors; a large one is filtered from all.
  constexpr std::size_t kOwnVectorsShare = 4;
  if (refused_ || nodes->size() * kOwnVectorsShare > vectors_.size()) {
    return index::exact::exact_search(vectors_, query, k, [&nodes](std::uint64_t id) { return nodes->contains(id); });
  }
  std::vector<index::exact::IdVector> own;
  own.reserve(nodes->size());
  for (const std::uint64_t id : nodes->list()) {
    const auto it = nodes_->find(id);
    if (it != nodes_->end() && it->second.embedding.size() == *dimension_) own.emplace_back(id, it->second.embedding);
  }
  return index::exact::exact_search(own, query, k);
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
