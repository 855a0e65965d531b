/*
 * Tests plan_query. Auto mode is resolved from keyword substrings of the lower-cased query, and an
 * explicit mode is never changed. Each mode has its own floors and caps on top_k and depth, and
 * every plan lists the same three steps.
 */
#include "query/engine/planning/query_plan.h"

#include <gtest/gtest.h>

namespace query::engine::planning {
namespace {

using language::QueryRequest;
using language::SearchMode;

QueryRequest request(std::string query, SearchMode mode, std::uint64_t top_k = 20, std::uint8_t depth = 1) {
  QueryRequest r;
  r.query = std::move(query);
  r.search_mode = mode;
  r.top_k = top_k;
  r.traversal.depth = depth;
  return r;
}

TEST(PlanQuery, AutoResolvesByKeywordSubstringAfterLowerCasing) {
  struct Case {
    const char* query;
    SearchMode mode;
  };
  // Substring matching lets "globally" count. The Japanese query with テーマ alone stays Local, while
  // the one with 主要テーマ resolves to Global.
  const Case kCases[] = {
      {"What are the main THEMES here?", SearchMode::Global},
      {"summarize the report", SearchMode::Local},
      {"give me an overview", SearchMode::Local},
      {"文書の主要テーマを教えて", SearchMode::Global},
      {"文書のテーマを教えて", SearchMode::Local},
      {"a globally shared view", SearchMode::Global},
      {"OVERALL", SearchMode::Global},
      {"全体像", SearchMode::Global},
      {"ΣΥΜΜΑRY", SearchMode::Local},  // Greek capitals lower-case to Greek letters, not "summary"
      {"", SearchMode::Local},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(plan_query(request(c.query, SearchMode::Auto)).search_mode, c.mode);
  }
}

TEST(PlanQuery, ExplicitModeIsNeverReplaced) {
  EXPECT_EQ(plan_query(request("global summary", SearchMode::Local)).search_mode, SearchMode::Local);
  EXPECT_EQ(plan_query(request("tell me", SearchMode::Drift)).search_mode, SearchMode::Drift);
}

TEST(PlanQuery, FloorsAndCapsByMode) {
  struct Case {
    const char* name;
    SearchMode mode;
    std::uint64_t top_k;
    std::uint8_t depth;
    std::uint64_t planned_top_k;
    std::uint8_t planned_depth;
  };
  // Global raises top_k to at least 10 and depth to at least 2. Drift uses depth + 1 clamped to
  // 3..8 (7→8, 255→8) and raises top_k to at least 5. Local floors both values at 1.
  const Case kCases[] = {
      {"global raised", SearchMode::Global, 3, 1, 10, 2},
      {"global kept", SearchMode::Global, 50, 4, 50, 4},
      {"drift depth 1", SearchMode::Drift, 20, 1, 20, 3},
      {"drift depth 2", SearchMode::Drift, 20, 2, 20, 3},
      {"drift depth 7", SearchMode::Drift, 20, 7, 20, 8},
      {"drift depth 8", SearchMode::Drift, 20, 8, 20, 8},
      {"drift depth 255", SearchMode::Drift, 20, 255, 20, 8},
      {"drift top_k 2", SearchMode::Drift, 2, 3, 5, 4},
      {"local kept", SearchMode::Local, 20, 1, 20, 1},
      {"local floors", SearchMode::Local, 0, 0, 1, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const QueryPlan plan = plan_query(request("q", c.mode, c.top_k, c.depth));
    EXPECT_EQ(plan.top_k, c.planned_top_k);
    EXPECT_EQ(plan.depth, c.planned_depth);
    EXPECT_EQ(plan.steps, (std::vector<std::string_view>{"vector_search", "graph_expansion", "context_pruning"}));
  }
}

}  // namespace
}  // namespace query::engine::planning
