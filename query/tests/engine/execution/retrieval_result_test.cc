/*
 * Unit tests for the pure helpers of the retrieval pipeline: evidence scoring and NaN handling,
 * path rebuilding from a parent map, a node's lexical text, deduplication and ordering of edges,
 * exclusions and expansion paths, drift round planning and the drift loop, community summary
 * validity and synthesis text, citations and time-travel parsing. Each test feeds literal inputs
 * and compares the output with exact expected values. drift_search is driven by a lambda that
 * returns a chosen number of evidence nodes per round and counts its calls.
 */
#include "query/engine/execution/retrieval_result.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "query/engine/planning/citations.h"
#include "query/engine/execution/drift_search.h"
#include "query/engine/execution/global_summaries.h"
#include "query/engine/planning/snapshot_context.h"

namespace query::engine::execution {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(EvidenceScoreTest, WorkedValuesAreSinglePrecisionExactly) {
  // Widening to double and comparing exactly requires the score to be computed and rounded in
  // single precision; a double-precision result would differ in its later digits.
  EXPECT_EQ(static_cast<double>(evidence_score(0.5f, 0.9f, 0)), 0.8199999928474426);
  EXPECT_EQ(static_cast<double>(evidence_score(0.0f, 0.0f, 2)), 0.003333333181217313);
  // An expanded node scores by its overlap alone, halved at hop 1.
  EXPECT_EQ(evidence_score(0.5f, 0.0f, 1), 0.25f);
  // A negative similarity never pulls the score below the overlap.
  EXPECT_EQ(evidence_score(0.4f, -1.0f, 0), 0.4f);
}

TEST(EvidenceScoreTest, NaNOperandsYieldTheOtherOperand) {
  // A NaN operand is skipped whichever side it is on; only two NaNs give NaN.
  EXPECT_EQ(max_ignoring_nan(kNaN, 2.0f), 2.0f);
  EXPECT_EQ(max_ignoring_nan(2.0f, kNaN), 2.0f);
  EXPECT_TRUE(std::isnan(max_ignoring_nan(kNaN, kNaN)));
  // A NaN similarity makes the combination NaN; the overlap then decides, floored at 0.01.
  EXPECT_EQ(evidence_score(0.5f, kNaN, 0), 0.5f);
  EXPECT_EQ(evidence_score(kNaN, kNaN, 0), 0.01f);
}

TEST(ReconstructPathTest, FollowsParentsBackToTheAnchor) {
  // The map goes from child to parent: 3 reaches 1 through 2, but 9 leads to 8, which has no
  // parent, so the anchor is never reached.
  const std::unordered_map<std::uint64_t, std::uint64_t> parents = {{2, 1}, {3, 2}, {9, 8}};
  EXPECT_EQ(reconstruct_path(1, 3, parents), (std::vector<std::uint64_t>{1, 2, 3}));
  // When start and target are the same node, the path is that node alone.
  EXPECT_EQ(reconstruct_path(1, 1, parents), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(reconstruct_path(1, 9, parents), std::nullopt);
}

TEST(NodeLexicalTextTest, TextThenPropertyValues) {
  core::model::Node node{.id = 1, .text = "alpha"};
  // With no properties the text keeps a trailing space after the node text.
  EXPECT_EQ(node_lexical_text(node), "alpha ");
  node.properties["k1"] = "v1";
  node.properties["k2"] = "v2";
  const std::string text = node_lexical_text(node);
  // Both orders are accepted, so the test does not fix the order in which property values are
  // read.
  EXPECT_TRUE(text == "alpha v1 v2" || text == "alpha v2 v1") << text;
}

TEST(DedupTest, EdgesKeepTheLastRecordedAndSortByKey) {
  // The first and last records share the key (2, 1, "r"), so one survives with weight 0.4; the
  // result is ordered by source, then target, then relation.
  std::vector<language::EvidenceEdge> edges = {
      {.source = 2, .target = 1, .relation = "r", .weight = 0.1f},
      {.source = 1, .target = 2, .relation = "rb", .weight = 0.2f},
      {.source = 1, .target = 2, .relation = "r", .weight = 0.3f},
      {.source = 2, .target = 1, .relation = "r", .weight = 0.4f},
  };
  const auto out = dedup_evidence_edges(edges);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].relation, "r");  // a text before its extensions
  EXPECT_EQ(out[1].relation, "rb");
  EXPECT_EQ(out[2].source, 2u);
  EXPECT_EQ(out[2].weight, 0.4f);
}

TEST(DedupTest, ExclusionsAbsentIdFirstThenIdThenReason) {
  // The repeated (7, "relation_filtered:b") collapses to one, and entries without an id sort ahead
  // of every numbered one.
  const std::vector<language::Exclusion> in = {
      {7, "relation_filtered:b"}, {std::nullopt, "z"}, {3, "missing_node"}, {7, "relation_filtered:a"},
      {7, "relation_filtered:b"}, {std::nullopt, "a"}};
  const std::vector<language::Exclusion> expected = {
      {std::nullopt, "a"}, {std::nullopt, "z"}, {3, "missing_node"}, {7, "relation_filtered:a"},
      {7, "relation_filtered:b"}};
  EXPECT_EQ(dedup_exclusions(in), expected);
}

TEST(DedupTest, PathsDropRepeatsAndSortStably) {
  // The repeat of (1, 5, [1,4,5]) is dropped. [1,4,5] still precedes [1,3,5], so the sort key
  // leaves out the path and the sort keeps input order for equal keys.
  const std::vector<language::ExpansionPath> in = {{2, 5, {2, 5}}, {1, 5, {1, 4, 5}}, {1, 5, {1, 3, 5}},
                                                   {1, 5, {1, 4, 5}}};
  const std::vector<language::ExpansionPath> expected = {{1, 5, {1, 4, 5}}, {1, 5, {1, 3, 5}}, {2, 5, {2, 5}}};
  EXPECT_EQ(dedup_expansion_paths(in), expected);
}

TEST(DriftPlanTest, RoundPlansGrowAndCap) {
  struct Case {
    std::uint64_t top_k;
    std::uint8_t depth;
    std::vector<std::uint64_t> top_ks;
    std::vector<std::uint8_t> depths;
  };
  // In these cases top_k grows by 2 and depth by 1 per round, capped at 50 and 8: 49 gives 49, 50,
  // 50, 50. A top_k already above the cap, even uint64 max, starts at 50 without overflowing.
  const Case cases[] = {
      {20, 1, {20, 22, 24, 26}, {1, 2, 3, 4}},
      {20, 3, {20, 22, 24, 26}, {3, 4, 5, 6}},
      {49, 7, {49, 50, 50, 50}, {7, 8, 8, 8}},
      {100, 8, {50, 50, 50, 50}, {8, 8, 8, 8}},
      {std::numeric_limits<std::uint64_t>::max(), 1, {50, 50, 50, 50}, {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.top_k);
    planning::QueryPlan plan{.steps = {"x"}, .top_k = c.top_k, .search_mode = language::SearchMode::Local, .depth = c.depth};
    for (std::uint32_t r = 0; r < kDriftMaxRounds; ++r) {
      const planning::QueryPlan round = drift_round_plan(plan, r);
      EXPECT_EQ(round.top_k, c.top_ks[r]);
      EXPECT_EQ(round.depth, c.depths[r]);
      EXPECT_EQ(round.steps, plan.steps);
    }
  }
}

RetrievalResult with_nodes(std::size_t n, std::uint64_t tag) {
  RetrievalResult r;
  for (std::size_t i = 0; i < n; ++i) r.nodes.push_back(language::EvidenceNode{.id = tag * 100 + i});
  return r;
}

TEST(DriftSearchTest, KeepsTheRoundWithTheMostEvidenceAsTheSequenceSays) {
  struct Case {
    const char* name;
    std::vector<std::size_t> found;  // evidence nodes per round, as many as may run
    std::size_t rounds_run;
    std::optional<std::size_t> chosen;  // the round returned; none: the empty result
  };
  // In these cases a round with three nodes ends the search, a round finding no more than the one
  // before it ends the search and the earlier round is kept, and rounds finding nothing run to the
  // limit.
  const Case cases[] = {
      {"three at once", {3, 9, 9, 9}, 1, 0},
      {"1 2 2", {1, 2, 2, 9}, 3, 1},
      {"2 1", {2, 1, 9, 9}, 2, 0},
      {"0 1 1", {0, 1, 1, 9}, 3, 1},
      {"1 2 3", {1, 2, 3, 9}, 3, 2},
      {"0 0 0 0", {0, 0, 0, 0}, 4, std::nullopt},
      {"0 0 0 2", {0, 0, 0, 2}, 4, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    planning::QueryPlan plan{.steps = {"vector_search"}, .top_k = 20, .search_mode = language::SearchMode::Local, .depth = 1};
    std::size_t ran = 0;
    auto out = drift_search(plan, [&](const planning::QueryPlan& round_plan) -> std::expected<RetrievalResult, QueryError> {
      // A round's depth is the base depth plus its index, and its mode is always Drift.
      EXPECT_EQ(round_plan.depth, 1 + ran);
      EXPECT_EQ(round_plan.search_mode, language::SearchMode::Drift);
      const std::size_t r = ran++;
      // Tagging with r + 1 makes round r's first node id (r + 1) * 100, which tells the check
      // below which round was returned.
      return with_nodes(c.found[r], r + 1);
    });
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(ran, c.rounds_run);
    const auto& [result, returned] = *out;
    // The returned plan keeps the caller's top_k and depth rather than a grown round's values, but
    // takes the Drift mode and the drift steps.
    EXPECT_EQ(returned.search_mode, language::SearchMode::Drift);
    EXPECT_EQ(returned.top_k, 20u);
    EXPECT_EQ(returned.depth, 1u);
    EXPECT_EQ(returned.steps, (std::vector<std::string_view>(std::begin(kDriftSteps), std::end(kDriftSteps))));
    if (c.chosen) {
      ASSERT_EQ(result.nodes.size(), c.found[*c.chosen]);
      EXPECT_EQ(result.nodes.front().id, (*c.chosen + 1) * 100);
      EXPECT_TRUE(result.exclusions.empty());
    } else {
      EXPECT_TRUE(result.nodes.empty());
      EXPECT_EQ(result.exclusions,
                (std::vector<language::Exclusion>{note("drift_no_evidence_found"), note("drift_exhausted_no_evidence")}));
    }
  }
}

TEST(DriftSearchTest, AFailingRoundFailsTheSearch) {
  planning::QueryPlan plan{.top_k = 5, .search_mode = language::SearchMode::Local, .depth = 3};
  int ran = 0;
  auto out = drift_search(plan, [&](const planning::QueryPlan&) -> std::expected<RetrievalResult, QueryError> {
    // The third call fails after two successful rounds, and that error becomes the result of the
    // whole search.
    if (ran++ == 2) return std::unexpected(QueryError::invalid_query("boom"));
    return with_nodes(static_cast<std::size_t>(ran), 1);
  });
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(message(out.error()), "invalid query: boom");
}

storage::community::CommunitySummary summary(std::optional<std::pair<std::uint64_t, std::uint64_t>> range,
                                             std::uint64_t id, std::string text = "t", std::uint64_t level = 0) {
  return storage::community::CommunitySummary{range, {1}, std::move(text), level, id};
}

TEST(GlobalSummariesTest, ValidityByRangeAndPin) {
  // Summary 1 covers lsn 4 through 9 inclusive; summary 2 has no range.
  const std::vector<storage::community::CommunitySummary> all = {summary(std::pair{4, 9}, 1), summary(std::nullopt, 2)};
  const auto ids = [&](std::uint64_t lsn, bool pinned) {
    planning::SnapshotContext context{.snapshot_id = "wal-lsn-x", .lsn = lsn, .pinned = pinned};
    std::vector<std::uint64_t> out;
    for (const auto& s : summaries_valid_at(all, context)) out.push_back(s.id);
    return out;
  };
  // When pinned, only a summary whose range holds the lsn counts, so lsn 10 finds none; unpinned,
  // the range-less summary always counts, and lsn 3 falls before the range of summary 1.
  EXPECT_EQ(ids(4, true), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(ids(9, true), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(ids(10, true), (std::vector<std::uint64_t>{}));
  EXPECT_EQ(ids(3, false), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(ids(5, false), (std::vector<std::uint64_t>{1, 2}));
}

TEST(GlobalSummariesTest, SynthesisTextByteForByte) {
  const auto a = summary(std::nullopt, 3, "alpha", 0);
  const auto b = summary(std::nullopt, 0, "beta", 1);
  // Each entry is written as "[Community L<level>-C<id>] text", and the entries are joined by " |
  // " in their ranked order.
  EXPECT_EQ(synthesize_global_answer("q", {{&a, 1.0f}, {&b, 0.5f}}, 5),
            "Global synthesis from 2 community summaries: [Community L0-C3] alpha | [Community L1-C0] beta");
  EXPECT_EQ(synthesize_global_answer("what now", {}, 5), "No community-level evidence found for query: what now");
  std::vector<storage::community::CommunitySummary> six;
  for (std::uint64_t i = 0; i < 6; ++i) six.push_back(summary(std::nullopt, i, "s"));
  std::vector<std::pair<const storage::community::CommunitySummary*, float>> ranked;
  for (const auto& s : six) ranked.emplace_back(&s, 1.0f);
  // The last argument caps how many summaries are used: six ranked summaries give a text that
  // counts five.
  EXPECT_EQ(synthesize_global_answer("q", ranked, 5).rfind("Global synthesis from 5 community summaries: ", 0), 0u);
}

TEST(CitationsTest, OnePerSourceFromTheFirstNode) {
  // Node 4 gives the a.txt citation because it comes first, not because of its id; node 2 has no
  // source and gives none. The span for "héllo" ends at 6 because é takes two bytes in UTF-8.
  std::vector<language::EvidenceNode> nodes = {
      {.id = 4, .data = "héllo", .provenance = {.source = "a.txt"}, .confidence = 0.5f},
      {.id = 2, .data = "x", .provenance = {}, .confidence = 0.9f},
      {.id = 1, .data = "yy", .provenance = {.source = "a.txt"}, .confidence = 0.7f},
      {.id = 3, .data = "zzz", .provenance = {.source = "b.txt"}, .confidence = 0.1f},
  };
  const auto citations = planning::build_citations(nodes);
  ASSERT_EQ(citations.size(), 2u);
  EXPECT_EQ(citations[0], (language::Citation{"a.txt", {0, 6}, 4, 0.5f}));
  EXPECT_EQ(citations[1], (language::Citation{"b.txt", {0, 3}, 3, 0.1f}));
}

TEST(TimeTravelTest, DatesAreTheirLastMillisecondAndDateTimesTheirInstant) {
  struct Case {
    const char* text;
    std::int64_t millis;
  };
  // A bare date means the last millisecond of that UTC day: 1970-01-01 gives 86,400,000 − 1, and
  // the day before gives −1. 01:00+02:00 is 23:00 UTC on the previous day, 3,600,000 ms before
  // midnight. A fraction of .0019 s truncates to 1 ms, and a space separator and lowercase z are
  // accepted.
  const Case cases[] = {
      {"1970-01-01", 86'399'999},
      {"1969-12-31", -1},
      {"2024-03-01", 1'709'337'599'999},
      {"2024-03-01T00:00:00Z", 1'709'251'200'000},
      {"2024-03-01T01:00:00+02:00", 1'709'247'600'000},
      {"2024-03-01 00:00:00.0019z", 1'709'251'200'001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = planning::parse_time_travel(c.text);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.millis);
  }
  // A date-time without a zone offset is rejected rather than read as UTC.
  const auto bad = planning::parse_time_travel("2024-03-01T00:00:00");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(message(bad.error()), "invalid query: time_travel must be YYYY-MM-DD or RFC3339 format");
}

}  // namespace
}  // namespace query::engine::execution
