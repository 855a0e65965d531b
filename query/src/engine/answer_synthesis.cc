/*
 * Turns evidence into answer text, scores how well grounded an answer is, and orders community
 * summaries by the lexical features they share with the query. synthesize_answer quotes the first
 * evidence nodes, and groundedness_score blends mean score, source count, node count and edge
 * presence into one value in [0, 1]. The one-argument rerank_summaries builds each summary's
 * feature set and passes them to the overload that takes prebuilt feature sets, so callers with
 * cached features skip that work.
 */
#include "query/engine/answer_synthesis.h"

#include <algorithm>
#include <cmath>

#include "core/ordering/ordering.h"
#include "core/text/fill.h"
#include "query/engine/summary_features.h"

namespace query::engine {

namespace {

// min(max(x, 0), 1) where max and min return the other operand when one is NaN (std::fmax and
// std::fmin), so a NaN mean counts as 0 and the score is never NaN.
float clamp_unit(float x) { return std::fmin(std::fmax(x, 0.0f), 1.0f); }

}  // namespace

std::string synthesize_answer(std::string_view query, std::span<const language::EvidenceNode> nodes) {
  if (nodes.empty()) return core::text::fill("No evidence found for query: {}", {query});
  std::string quoted;
  // Only the first three nodes are quoted, but the count covers all of them: five nodes give
  // "Answer synthesized from 5 evidence nodes: " followed by three texts joined by " | ".
  const std::size_t shown = std::min<std::size_t>(nodes.size(), 3);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) quoted += " | ";
    quoted += nodes[i].data;
  }
  return core::text::fill("Answer synthesized from {} evidence nodes: {}", {std::to_string(nodes.size()), quoted});
}

float groundedness_score(const GroundednessInput& input) {
  // No evidence or no scores gives 0, which also keeps the divisor of the mean non-zero.
  if (input.evidence_nodes == 0 || input.scores.empty()) return 0.0f;
  float sum = 0.0f;
  for (const float s : input.scores) sum += s;
  const float mean = sum / static_cast<float>(input.scores.size());
  const float m = clamp_unit(mean);
  const float s = std::min(static_cast<float>(input.distinct_sources) / 3.0f, 1.0f);
  const float n = std::min(static_cast<float>(input.evidence_nodes) / 3.0f, 1.0f);
  // The weights 0.5, 0.2, 0.15 and 0.15 sum to 1. Scores {0.8, 0.4} with one source, two nodes and
  // edges give 0.3 + 0.067 + 0.15 + 0.1 ≈ 0.617.
  const float e = input.has_edges ? 0.15f : 0.0f;
  const float a = 0.5f * m;
  const float b = 0.2f * s;
  const float c = 0.15f * n;
  const float total = ((a + b) + e) + c;
  return clamp_unit(total);
}

float summary_relevance(std::string_view query, const storage::community::CommunitySummary& summary) {
  return lexical_overlap(summary_features(query), summary_features(summary.text));
}

std::vector<RankedSummary> rerank_summaries(std::string_view query,
                                            std::span<const storage::community::CommunitySummary> summaries) {
  std::vector<std::shared_ptr<const FeatureSet>> features;
  features.reserve(summaries.size());
  for (const auto& summary : summaries) features.push_back(std::make_shared<const FeatureSet>(summary_features(summary.text)));
  return rerank_summaries(query, summaries, features);
}

// `features` is indexed alongside `summaries`, so it must hold at least as many entries, each
// non-null.
std::vector<RankedSummary> rerank_summaries(std::string_view query,
                                            std::span<const storage::community::CommunitySummary> summaries,
                                            std::span<const std::shared_ptr<const FeatureSet>> features) {
  const FeatureSet query_features = summary_features(query);
  std::vector<RankedSummary> ranked;
  ranked.reserve(summaries.size());
  for (std::size_t i = 0; i < summaries.size(); ++i) {
    ranked.emplace_back(&summaries[i], lexical_overlap(query_features, *features[i]));
  }
  // Relevance is a ratio of counts with a non-zero divisor, so it is never NaN; the NaN-last
  // ordering keeps the comparison a strict weak ordering regardless.
  std::ranges::stable_sort(ranked, [](const RankedSummary& x, const RankedSummary& y) {
    if (core::ordering::score_ranks_before(x.second, y.second)) return true;
    if (core::ordering::score_ranks_before(y.second, x.second)) return false;
    // Equal scores fall to the smaller summary id; stable_sort keeps input order only among equal
    // ids.
    return x.first->id < y.first->id;
  });
  return ranked;
}

}  // namespace query::engine
