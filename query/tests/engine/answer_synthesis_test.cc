/*
 * Pins the answer-synthesis helpers to exact outputs: the answer text for a given evidence list,
 * groundedness scores compared bit for bit through format_double, and the order and scores of
 * reranked community summaries. The cases cover truncation to three quoted texts, empty evidence,
 * clamping, negative and NaN scores, and ties.
 */
#include "query/engine/answer_synthesis.h"

#include <limits>

#include <gtest/gtest.h>

#include "core/json/json_text.h"

namespace query::engine {
namespace {

// Only data is set; every other node field keeps its default.
std::vector<language::EvidenceNode> nodes(std::initializer_list<const char*> texts) {
  std::vector<language::EvidenceNode> out;
  for (const char* t : texts) out.push_back({.data = t});
  return out;
}

// The count covers every node, but only the first three texts are quoted, joined by " | ".
TEST(SynthesizeAnswer, CountsAllQuotesThree) {
  EXPECT_EQ(synthesize_answer("q", nodes({"alpha", "beta", "gamma", "delta", "epsilon"})),
            "Answer synthesized from 5 evidence nodes: alpha | beta | gamma");
  EXPECT_EQ(synthesize_answer("q", nodes({"alpha"})), "Answer synthesized from 1 evidence nodes: alpha");
  // Texts holding " | " or "{}" are copied verbatim, not treated as separators or placeholders.
  EXPECT_EQ(synthesize_answer("q", nodes({"a | b", "{}"})), "Answer synthesized from 2 evidence nodes: a | b | {}");
  EXPECT_EQ(synthesize_answer("", {}), "No evidence found for query: ");
  // The query text is echoed as-is, "{}" included.
  EXPECT_EQ(synthesize_answer("what {}?", {}), "No evidence found for query: what {}?");
}

TEST(GroundednessScore, WorkedValuesBitForBit) {
  const float one = groundedness_score({.scores = {1.0f}, .evidence_nodes = 1, .distinct_sources = 1});
  // The float is compared through its double text, so any change in the float's last bit fails the
  // test.
  EXPECT_EQ(core::json::format_double(one), "0.6166666746139526");
  const float three = groundedness_score(
      {.scores = {0.2f, 0.4f, 0.6f}, .evidence_nodes = 3, .distinct_sources = 2, .has_edges = true});
  EXPECT_EQ(core::json::format_double(three), "0.6333333253860474");
}

TEST(GroundednessScore, ClampsAndEmptyCases) {
  // No evidence nodes gives 0 whatever the scores, sources or edges.
  EXPECT_EQ(groundedness_score({.scores = {1.0f}, .evidence_nodes = 0, .distinct_sources = 3, .has_edges = true}),
            0.0f);
  EXPECT_EQ(groundedness_score({.scores = {}, .evidence_nodes = 3}), 0.0f);
  // Scores far above 1 still give exactly 1.0, so the result is clamped.
  EXPECT_EQ(groundedness_score({.scores = {5.0f, 5.0f, 5.0f}, .evidence_nodes = 3, .distinct_sources = 3,
                                .has_edges = true}),
            1.0f);
  const float negative = groundedness_score({.scores = {-4.0f}, .evidence_nodes = 1});
  // The expected value is computed in float, so exact equality holds; the -4 mean adds nothing to
  // it.
  EXPECT_EQ(negative, 0.15f * (1.0f / 3.0f));
  const float nan = groundedness_score({.scores = {std::numeric_limits<float>::quiet_NaN()}, .evidence_nodes = 1});
  EXPECT_EQ(nan, negative);  // a NaN mean counts as 0
}

TEST(RerankSummaries, ByRelevanceThenId) {
  std::vector<storage::community::CommunitySummary> s(4);
  s[0] = {.text = "graph databases", .id = 9};
  s[1] = {.text = "cooking", .id = 1};
  s[2] = {.text = "Graph theory", .id = 5};
  s[3] = {.text = "知識", .id = 2};
  const auto ranked = rerank_summaries("GRAPH 知識網", s);
  ASSERT_EQ(ranked.size(), 4u);
  std::vector<std::uint64_t> ids;
  for (const auto& [summary, score] : ranked) ids.push_back(summary->id);
  // Query tokens {graph, 知識網, 知識, 識網}: "知識" shares 1 of 4, the graph summaries 1 of 4.
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{2, 5, 9, 1}));
  // Ids 2, 5 and 9 tie at 0.25 and come out in ascending id order; "cooking" shares no token and
  // ranks last at 0.
  EXPECT_EQ(ranked[0].second, 0.25f);
  EXPECT_EQ(ranked[3].second, 0.0f);
  // Matching ignores case: "Graph" against "graph" is a full match.
  EXPECT_EQ(summary_relevance("Graph", {.text = "graph"}), 1.0f);
}

}  // namespace
}  // namespace query::engine
