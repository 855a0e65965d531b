/*
 * Overlays a session's edges and nodes on what the store holds. A session entry replaces a stored
 * one with the same key. Because the merge goes through hash maps, the result is sorted to give a
 * fixed order.
 */
#include "storage/graph/session_merge.h"

#include <unordered_map>

#include "core/hashing/embedding.h"
#include "core/ordering/ordering.h"
#include "storage/graph/edge_key.h"

namespace storage::graph {

// Stored edges are inserted first, so a session edge with the same target and relation overrides
// the stored weight. Only session edges whose source is node_id take part.
std::vector<AdjacentEdge> merge_session_edges(std::span<const AdjacentEdge> stored,
                                              const session::Session& session, std::uint64_t node_id) {
  // Keyed by (target, relation); the source is always `node_id`.
  std::unordered_map<EdgeKey, float, EdgeKeyHash> weights;
  weights.reserve(stored.size());
  for (const AdjacentEdge& e : stored) weights.insert_or_assign(EdgeKey{node_id, e.target, e.relation}, e.weight);
  for (const core::model::Edge& e : session.edges) {
    if (e.source == node_id) weights.insert_or_assign(EdgeKey{node_id, e.target, e.relation}, e.weight);
  }
  std::vector<AdjacentEdge> merged;
  merged.reserve(weights.size());
  for (auto& [key, weight] : weights) merged.push_back(AdjacentEdge{key.relation, key.target, weight});
  core::ordering::sort_candidates(merged);
  return merged;
}

// Each session node is scored by its cosine similarity with the query and replaces any index score
// for the same id; a node for which no similarity is returned is skipped. After sorting, the list
// is cut to k.
std::vector<index::hnsw::ScoredId> merge_session_hits(std::span<const index::hnsw::ScoredId> hits,
                                                      const session::Session& session,
                                                      std::span<const float> query, std::size_t k) {
  std::unordered_map<std::uint64_t, float> scores;
  scores.reserve(hits.size() + session.nodes.size());
  for (const auto& [id, score] : hits) scores.insert_or_assign(id, score);
  for (const auto& [id, node] : session.nodes) {
    if (const auto score = core::hashing::cosine_similarity(query, node.embedding)) {
      scores.insert_or_assign(node.id, *score);
    }
  }
  std::vector<index::hnsw::ScoredId> merged(scores.begin(), scores.end());
  core::ordering::sort_scored_ids(merged);
  if (merged.size() > k) merged.resize(k);
  return merged;
}

}  // namespace storage::graph
