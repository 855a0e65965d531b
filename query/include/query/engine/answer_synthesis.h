#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "query/engine/lexical_features.h"
#include "query/engine/node_filters.h"
#include "query/language/query_response.h"
#include "storage/community/community_summary.h"

// What a client reads besides the evidence: the extractive answer text, the groundedness figure
// and the order of community summaries for global search. Pure functions.
namespace query::engine {

// The inputs of groundedness_score, taken from the result about to be returned.
struct GroundednessInput {
  std::string query;                // carried along; not used by the score
  std::vector<float> scores;        // each evidence node's score, in evidence order
  std::size_t evidence_nodes = 0;   // number of evidence nodes
  std::size_t distinct_sources = 0;  // distinct provenance sources among them (nodes without one not counted)
  bool has_edges = false;           // the evidence holds at least one edge
};

// "No evidence found for query: {query}" without nodes; otherwise "Answer synthesized from {n}
// evidence nodes: {texts}", n being the number of nodes and texts the data of the first three
// joined with " | ", inserted unchanged.
[[nodiscard]] std::string synthesize_answer(std::string_view query, std::span<const language::EvidenceNode> nodes);

// 0 without evidence nodes or scores; else, in 32-bit floats and this order,
// min(max(((0.5 M + 0.2 S) + E) + 0.15 N, 0), 1) where M is the mean score clamped to [0, 1],
// S = min(distinct_sources / 3, 1), N = min(evidence_nodes / 3, 1) and E = 0.15 with edges, else 0.
[[nodiscard]] float groundedness_score(const GroundednessInput& input);

// word_tokens of both texts after full lower-casing, and the share of common tokens:
// |A ∩ B| / max(|A|, |B|); 0 when either is empty.
[[nodiscard]] float summary_relevance(std::string_view query, const storage::community::CommunitySummary& summary);

// Every summary paired with its summary_relevance, higher score first; equal or incomparable
// (NaN) scores by summary id ascending; stable otherwise. The pairs borrow from `summaries`.
[[nodiscard]] std::vector<RankedSummary> rerank_summaries(std::string_view query,
                                                          std::span<const storage::community::CommunitySummary> summaries);

// The same, given each summary's summary_features (`features[i]` of `summaries[i]`, both of the
// same size and borrowed for the call), so that the texts are not taken apart again.
[[nodiscard]] std::vector<RankedSummary> rerank_summaries(
    std::string_view query, std::span<const storage::community::CommunitySummary> summaries,
    std::span<const std::shared_ptr<const FeatureSet>> features);

}  // namespace query::engine
