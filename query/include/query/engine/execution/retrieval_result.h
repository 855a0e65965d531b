#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/model/graph_records.h"
#include "query/engine/planning/query_plan.h"
#include "query/language/query_response.h"

namespace query::engine::execution {

// What one retrieval round found, each list in its fixed order:
// - anchors: score descending, ties (and NaN) by node id ascending;
// - expansion_paths: by anchor_id, then target_id (stable);
// - exclusions: no two equal; by node_id (absent first), then reason in byte order, except the
//   plan-level notes the mode paths append afterwards;
// - nodes: score descending, ties (and NaN) by id ascending; at most the request's top_k;
// - edges: one per (source, target, relation), by source, target, then relation in byte order.
struct RetrievalResult {
  std::vector<language::Anchor> anchors;
  std::vector<language::ExpansionPath> expansion_paths;
  std::vector<language::Exclusion> exclusions;
  std::vector<language::EvidenceNode> nodes;
  std::vector<language::EvidenceEdge> edges;
};

// What a mode path hands back to the execution driver: the round it settled on, the plan the
// response reports, and the global path's synthesis text (absent for every other outcome).
struct ExecutionOutcome {
  RetrievalResult round;
  planning::QueryPlan plan;
  std::optional<std::string> global_answer;
};

// A plan-level note: an exclusion without a node id.
language::Exclusion note(std::string_view reason);

// Maximum of two single-precision values in which a NaN operand yields the other operand (two
// NaNs give NaN). Unlike std::max, the result does not depend on the operands' order.
float max_ignoring_nan(float a, float b) noexcept;

// The score of an evidence node from its lexical overlap `lexical`, its vector similarity
// `vector` (0 for a node that is no anchor) and its hop, all in single precision:
// max(max(0.2 * lexical + 0.8 * vector, lexical), 0.01) / (hop + 1), NaN-ignoring maxima.
// An anchor with similarity 0.9, overlap 0.5 at hop 0 scores 0.82f; a node at hop 2 without
// overlap scores 0.01f / 3.
float evidence_score(float lexical, float vector, std::uint8_t hop) noexcept;

// The ids from `anchor` to `target`, both included, following `parents` back from the target;
// nullopt when a parent is missing on the way. [anchor] when both are the same.
std::optional<std::vector<std::uint64_t>> reconstruct_path(
    std::uint64_t anchor, std::uint64_t target, const std::unordered_map<std::uint64_t, std::uint64_t>& parents);

// The text a node is matched on lexically: its text, one space, then its property values joined
// by single spaces (map order; only a feature set is built from it).
std::string node_lexical_text(const core::model::Node& node);

// Edges with equal (source, target, relation) collapse into the one recorded last; the rest are
// ordered by source, target, then relation in byte order.
std::vector<language::EvidenceEdge> dedup_evidence_edges(std::vector<language::EvidenceEdge> edges);
// A path equal to an earlier one is dropped; the rest are ordered by anchor_id, then target_id
// (stable).
std::vector<language::ExpansionPath> dedup_expansion_paths(std::vector<language::ExpansionPath> paths);
// An exclusion equal to an earlier one is dropped; the rest are ordered by node_id (absent first,
// then ascending), then reason in byte order.
std::vector<language::Exclusion> dedup_exclusions(std::vector<language::Exclusion> exclusions);

}  // namespace query::engine::execution
