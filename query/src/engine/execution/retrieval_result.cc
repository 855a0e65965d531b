#include "query/engine/execution/retrieval_result.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <tuple>
#include <unordered_set>
#include <utility>

namespace query::engine::execution {

using language::EvidenceEdge;
using language::Exclusion;
using language::ExpansionPath;

Exclusion note(std::string_view reason) { return Exclusion{std::nullopt, std::string(reason)}; }

float max_ignoring_nan(float a, float b) noexcept {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a < b ? b : a;
}

float evidence_score(float lexical, float vector, std::uint8_t hop) noexcept {
  // Two separate products and one addition: the build disables contraction into a fused
  // multiply-add, so every step rounds to single precision as written.
  const float weighted_lexical = 0.2f * lexical;
  const float weighted_vector = 0.8f * vector;
  const float combined = weighted_lexical + weighted_vector;
  float best = max_ignoring_nan(combined, lexical);
  best = max_ignoring_nan(best, 0.01f);
  return best / (static_cast<float>(hop) + 1.0f);
}

std::optional<std::vector<std::uint64_t>> reconstruct_path(
    std::uint64_t anchor, std::uint64_t target, const std::unordered_map<std::uint64_t, std::uint64_t>& parents) {
  std::vector<std::uint64_t> path{target};
  while (path.back() != anchor) {
    const auto it = parents.find(path.back());
    // A parent map of one breadth-first walk has no cycle, but a path is never longer than the
    // map, which also bounds a malformed one.
    if (it == parents.end() || path.size() > parents.size()) return std::nullopt;
    path.push_back(it->second);
  }
  std::ranges::reverse(path);
  return path;
}

std::string node_lexical_text(const core::model::Node& node) {
  std::string text = node.text;
  text.push_back(' ');
  bool first = true;
  for (const auto& [key, value] : node.properties) {
    if (!first) text.push_back(' ');
    first = false;
    text += value;
  }
  return text;
}

std::vector<EvidenceEdge> dedup_evidence_edges(std::vector<EvidenceEdge> edges) {
  // Walk from the back so that the edge recorded last wins, then order the survivors.
  std::vector<EvidenceEdge> kept;
  std::set<std::tuple<std::uint64_t, std::uint64_t, std::string>> seen;
  for (auto it = edges.rbegin(); it != edges.rend(); ++it) {
    if (seen.emplace(it->source, it->target, it->relation).second) kept.push_back(std::move(*it));
  }
  std::ranges::sort(kept, [](const EvidenceEdge& a, const EvidenceEdge& b) {
    return std::tie(a.source, a.target, a.relation) < std::tie(b.source, b.target, b.relation);
  });
  return kept;
}

std::vector<ExpansionPath> dedup_expansion_paths(std::vector<ExpansionPath> paths) {
  std::vector<ExpansionPath> kept;
  std::set<std::tuple<std::uint64_t, std::uint64_t, std::vector<std::uint64_t>>> seen;
  for (ExpansionPath& p : paths) {
    if (seen.emplace(p.anchor_id, p.target_id, p.path).second) kept.push_back(std::move(p));
  }
  std::ranges::stable_sort(kept, [](const ExpansionPath& a, const ExpansionPath& b) {
    return std::tie(a.anchor_id, a.target_id) < std::tie(b.anchor_id, b.target_id);
  });
  return kept;
}

std::vector<Exclusion> dedup_exclusions(std::vector<Exclusion> exclusions) {
  // std::optional orders an absent value before every present one, and std::string compares its
  // bytes as unsigned characters.
  std::ranges::sort(exclusions, [](const Exclusion& a, const Exclusion& b) {
    return std::tie(a.node_id, a.reason) < std::tie(b.node_id, b.reason);
  });
  const auto tail = std::ranges::unique(exclusions, [](const Exclusion& a, const Exclusion& b) {
    return a.node_id == b.node_id && a.reason == b.reason;
  });
  exclusions.erase(tail.begin(), tail.end());
  return exclusions;
}

}  // namespace query::engine::execution
