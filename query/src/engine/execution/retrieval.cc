/*
 * Performs one retrieval round: it picks anchor nodes, walks the graph outward from each, and
 * turns what it reached into scored, filtered and pruned evidence. Candidates come from vector
 * search; when there are none, the first node id (within the tenant) becomes a single anchor
 * scored 0. Each anchor gets its own breadth-first walk along allowed outgoing edges up to the
 * plan's depth, which records edges, paths and a shared table of hops. One NodeRecords cache
 * serves the walk's tenant checks and the final record fetch, so each id is fetched once per
 * round. Nodes are then filtered, scored, ordered and cut to the request's top_k, and only edges
 * among kept nodes remain, with provenance read from edge properties.
 */
#include <algorithm>
#include <cmath>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "engine/execution/node_records.h"
#include "query/engine/execution/retrieval_result.h"
#include "core/ordering/ordering.h"
#include "core/text/decimal.h"
#include "query/engine/answer_synthesis.h"
#include "query/engine/lexical_features.h"
#include "query/engine/node_filters.h"
#include "query/engine/query_engine.h"

namespace query::engine {
namespace {

using execution::NodeRecords;
using execution::RetrievalResult;
using storage::index::hnsw::ScoredId;

// Returns a copy of the value, or nothing when the key is absent.
std::optional<std::string> property(const core::model::Node& node, std::string_view key) {
  const auto it = node.properties.find(key);
  if (it == node.properties.end()) return std::nullopt;
  return it->second;
}

// Serves both node properties and edge property maps, so edge provenance reads the same four keys.
language::Provenance provenance_of(const core::model::StringMap& properties) {
  const auto get = [&](std::string_view key) -> std::optional<std::string> {
    const auto it = properties.find(key);
    if (it == properties.end()) return std::nullopt;
    return it->second;
  };
  return language::Provenance{get("source"), get("extraction_model_id"), get("snapshot_id"), get("ingested_at")};
}

// Orders by core::ordering::score_ranks_before and breaks equal ranks by the smaller id, giving
// one repeatable order for nodes and anchors.
bool ranks_before(float a_score, std::uint64_t a_id, float b_score, std::uint64_t b_id) {
  if (core::ordering::score_ranks_before(a_score, b_score)) return true;
  if (core::ordering::score_ranks_before(b_score, a_score)) return false;
  return a_id < b_id;
}

// The smallest id among `ids` (ascending) whose node belongs to `tenant`, fetched in batches.
std::optional<std::uint64_t> first_in_tenant(std::span<const std::uint64_t> ids, std::string_view tenant,
                                             NodeRecords& records) {
  // Loads at most 256 records at a time and stops at the first match: 600 ids with a match at
  // index 10 load only the first batch.
  constexpr std::size_t kBatch = 256;
  for (std::size_t start = 0; start < ids.size(); start += kBatch) {
    const auto batch = ids.subspan(start, std::min(kBatch, ids.size() - start));
    records.load(batch);
    for (const std::uint64_t id : batch) {
      if (records.in_tenant(id, tenant)) return id;
    }
  }
  return std::nullopt;
}

}  // namespace

storage::graph::EdgePropertyMap QueryEngine::edge_properties(std::span<const storage::graph::EdgeKey> keys,
                                                             const storage::repo::GraphView* view) const {
  // A view answers from its own state; without one, the repository is asked.
  return view != nullptr ? view->edge_properties_of(keys) : repository_->edge_properties_of(keys);
}

std::expected<RetrievalResult, QueryError> QueryEngine::retrieve(const language::QueryRequest& request,
                                                                 const planning::QueryPlan& plan,
                                                                 std::string_view model_id,
                                                                 const std::optional<std::string>& tenant,
                                                                 std::optional<std::uint64_t> now,
                                                                 const storage::repo::GraphView* view,
                                                                 const storage::session::Session* session) const {
  // One cache for the whole round, shared by the tenant fallback, the walk's tenant checks and
  // step 7.
  NodeRecords records(*this, view, session);

  // 1-3. Candidates, else the smallest node id (within the tenant), else nothing at all.
  std::vector<ScoredId> candidates = vector_candidates(request, plan, model_id, tenant, now, view, session);
  if (candidates.empty()) {
    const std::vector<std::uint64_t> ids = all_node_ids(view, session);
    std::optional<std::uint64_t> fallback;
    if (!tenant) {
      // Without a tenant, the first id that all_node_ids returns is used, and no record is
      // fetched.
      if (!ids.empty()) fallback = ids.front();
    } else {
      fallback = first_in_tenant(ids, *tenant, records);
    }
    // The fallback anchor enters with similarity 0.
    if (fallback) candidates.emplace_back(*fallback, 0.0f);
  }
  RetrievalResult result;
  if (candidates.empty()) {
    // With no candidate and no fallback node, the result carries only this note.
    result.exclusions.push_back(execution::note("no_nodes_available"));
    return result;
  }

  // 4. Anchors: the first min(candidates, plan top_k) candidates, at least one.
  const std::size_t anchor_count = static_cast<std::size_t>(
      std::max<std::uint64_t>(std::min<std::uint64_t>(candidates.size(), plan.top_k), 1));
  // Seven candidates with top_k 3 keep three anchors, and top_k 0 still keeps one. Candidates stay
  // in vector_candidates' order, so the earliest survive.
  candidates.resize(anchor_count);
  std::unordered_map<std::uint64_t, float> vector_scores;
  // emplace keeps the first score when an id appears twice.
  for (const auto& [id, score] : candidates) vector_scores.emplace(id, score);

  // 5-6. The walk of every anchor along allowed outgoing edges.
  const TextSet allowed = allowed_relation_set(request);
  // Shared by all anchors: enter_hop lowers a node's hop when a later walk reaches it sooner.
  std::unordered_map<std::uint64_t, std::uint8_t> hops;
  std::vector<std::uint64_t> reached;  // the hop table's ids, in the order they were entered
  std::vector<language::EvidenceEdge> recorded;
  std::vector<language::ExpansionPath> paths;
  std::vector<language::Exclusion> exclusions;
  const auto enter_hop = [&](std::uint64_t id, std::uint8_t hop) {
    const auto [it, inserted] = hops.try_emplace(id, hop);
    if (inserted) {
      reached.push_back(id);
    } else {
      it->second = std::min(it->second, hop);
    }
  };
  for (const auto& [anchor, similarity] : candidates) {
    if (hops.try_emplace(anchor, 0).second) reached.push_back(anchor);
    std::deque<std::uint64_t> queue{anchor};
    // Depths and parents are per anchor, so a node reached from one anchor is walked again from
    // the next.
    std::unordered_map<std::uint64_t, std::uint8_t> depth{{anchor, 0}};
    std::unordered_map<std::uint64_t, std::uint64_t> parent;
    while (!queue.empty()) {
      const std::uint64_t current = queue.front();
      queue.pop_front();
      const std::uint8_t d = depth.at(current);
      // Nodes at the plan's depth are kept but not expanded: depth 2 reaches neighbours of
      // neighbours, and depth 0 keeps only the anchors.
      if (d >= plan.depth) continue;
      const std::vector<storage::graph::AdjacentEdge> neighbours =
          view != nullptr ? view->store().neighbors(current, session) : repository_->neighbors(current, session);
      bool own_source = false;
      if (tenant) {
        // Another tenant's node is never entered: it is not walked to, recorded, excluded or
        // named in a path, so nothing of it reaches the response.
        std::vector<std::uint64_t> ids;
        ids.reserve(neighbours.size() + 1);
        ids.push_back(current);
        for (const auto& entry : neighbours) ids.push_back(entry.target);
        // One load covers the current node and all of its targets.
        records.load(ids);
        own_source = records.in_tenant(current, *tenant);
      }
      for (const storage::graph::AdjacentEdge& entry : neighbours) {
        // A target without a record is in no tenant. An edge of the tenant's own node to one is
        // still walked, so the dangling edge shows as a missing node: its id is the tenant's own
        // data. From any other node it is skipped like another tenant's node.
        if (tenant && !records.in_tenant(entry.target, *tenant) &&
            !(own_source && records.find(entry.target) == nullptr)) {
          continue;
        }
        if (!filter_allows(entry.relation, allowed)) {
          // The target can still enter the evidence through another allowed edge, while this
          // exclusion is kept as well.
          exclusions.push_back(language::Exclusion{entry.target, "relation_filtered:" + entry.relation});
          continue;
        }
        // Recorded before the depth check, so edges into nodes already visited are kept too. The
        // weight doubles as confidence, and provenance is filled in step 13.
        recorded.push_back(language::EvidenceEdge{current, entry.target, entry.relation, entry.weight, {}, entry.weight});
        const std::uint8_t next = static_cast<std::uint8_t>(d + 1);
        // Only a strictly shorter route re-enqueues a node. In breadth-first order the first route
        // found is already the shortest, so each node is expanded once per anchor.
        if (const auto known = depth.find(entry.target); known != depth.end() && next >= known->second) continue;
        depth[entry.target] = next;
        parent[entry.target] = current;
        queue.push_back(entry.target);
        enter_hop(entry.target, next);
        // Paths follow `parent` back to the anchor; when reconstruct_path returns none, no path is
        // recorded.
        if (auto path = execution::reconstruct_path(anchor, entry.target, parent)) {
          paths.push_back(language::ExpansionPath{anchor, entry.target, std::move(*path)});
        }
      }
    }
  }

  // 7. Node records of every reached id, in one fetch (less what the tenant check already has).
  records.load(reached);

  // 8. Filter inputs; retention at the query's `now`, the instant the candidates were chosen at.
  const auto query_features = lexical_features(request.query);
  auto range = parse_time_range(request);
  // A bad time range fails the round, but only after the walk has run.
  if (!range) return std::unexpected(std::move(range.error()));
  const TextSet entity_types(request.filters.entity_type.begin(), request.filters.entity_type.end());

  // 9. Evidence nodes and exclusions.
  std::vector<language::EvidenceNode> nodes;
  for (const std::uint64_t id : reached) {
    const core::model::Node* node = records.find(id);
    if (node == nullptr) {
      // Reached ids without a record, such as targets of dangling edges, become missing_node
      // exclusions.
      exclusions.push_back(language::Exclusion{id, "missing_node"});
      continue;
    }
    if (const auto reason = exclusion_reason(*node, entity_types, *range, now, tenant)) {
      exclusions.push_back(language::Exclusion{id, std::string(*reason)});
      continue;
    }
    const float lexical = lexical_overlap(query_features, lexical_features(execution::node_lexical_text(*node)));
    const auto anchor_score = vector_scores.find(id);
    // Only anchors carry a vector similarity; nodes reached by expansion use 0.
    const float similarity = anchor_score != vector_scores.end() ? anchor_score->second : 0.0f;
    const std::uint8_t hop = hops.at(id);
    const float score = execution::evidence_score(lexical, similarity, hop);
    std::optional<float> confidence;
    // A node's own confidence property is used when present; otherwise the evidence score is used.
    if (const auto text = property(*node, "confidence")) confidence = core::text::parse_decimal_float(*text);
    nodes.push_back(language::EvidenceNode{.id = id,
                                           .data = node->text,
                                           .score = score,
                                           .hop = hop,
                                           .provenance = provenance_of(node->properties),
                                           .confidence = confidence.value_or(score)});
  }

  // 10-11. Order and prune to the request's top_k.
  std::ranges::sort(nodes, [](const language::EvidenceNode& a, const language::EvidenceNode& b) {
    return ranks_before(a.score, a.id, b.score, b.id);
  });
  // Twelve nodes with top_k 10 keep the first ten and mark the last two pruned_by_top_k.
  if (nodes.size() > request.top_k) {
    for (std::size_t i = static_cast<std::size_t>(request.top_k); i < nodes.size(); ++i) {
      exclusions.push_back(language::Exclusion{nodes[i].id, "pruned_by_top_k"});
    }
    nodes.resize(static_cast<std::size_t>(request.top_k));
  }

  // 12-13. Edges between kept nodes, with their provenance.
  std::unordered_set<std::uint64_t> kept_ids;
  for (const auto& node : nodes) kept_ids.insert(node.id);
  std::vector<language::EvidenceEdge> edges;
  for (auto& edge : recorded) {
    // Edges are kept only when edge_is_admissible accepts them for the kept ids and the allowed
    // relations.
    if (edge_is_admissible(edge, kept_ids, allowed)) edges.push_back(std::move(edge));
  }
  if (!edges.empty()) {
    std::vector<storage::graph::EdgeKey> keys;
    keys.reserve(edges.size());
    for (const auto& edge : edges) keys.push_back(storage::graph::EdgeKey{edge.source, edge.target, edge.relation});
    // One lookup serves every kept edge; an edge with no entry keeps empty provenance.
    const storage::graph::EdgePropertyMap properties = edge_properties(keys, view);
    for (auto& edge : edges) {
      const auto it = properties.find(storage::graph::EdgeKey{edge.source, edge.target, edge.relation});
      if (it != properties.end()) edge.provenance = provenance_of(it->second);
    }
  }

  // 14. Finishing.
  result.anchors.reserve(candidates.size());
  // Every anchor is listed, even if its node was later excluded or pruned.
  for (const auto& [id, score] : candidates) result.anchors.push_back(language::Anchor{id, score});
  std::ranges::sort(result.anchors, [](const language::Anchor& a, const language::Anchor& b) {
    return ranks_before(a.score, a.node_id, b.score, b.node_id);
  });
  result.expansion_paths = execution::dedup_expansion_paths(std::move(paths));
  result.exclusions = execution::dedup_exclusions(std::move(exclusions));
  result.nodes = std::move(nodes);
  // The walk records an edge again each time a different anchor's walk crosses it, so edges are
  // deduplicated last.
  result.edges = execution::dedup_evidence_edges(std::move(edges));
  return result;
}

}  // namespace query::engine
