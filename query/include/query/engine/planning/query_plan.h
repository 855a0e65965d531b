#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "query/language/query_request.h"

namespace query::engine::planning {

// What the planner decides for one request. A plain value.
struct QueryPlan {
  // The plan steps in order; the planner writes kPlanSteps, the global and DRIFT paths replace it.
  std::vector<std::string_view> steps;
  std::uint64_t top_k = 0;  // search size and anchor count of a retrieval round
  language::SearchMode search_mode = language::SearchMode::Local;  // never Auto
  std::uint8_t depth = 1;  // graph expansion depth of a retrieval round

  friend bool operator==(const QueryPlan&, const QueryPlan&) = default;
};

inline constexpr std::array<std::string_view, 3> kPlanSteps = {"vector_search", "graph_expansion",
                                                               "context_pruning"};

// The texts that send an auto query to global mode, in the order they are tried. Each is
// lower-case already; the planner still lower-cases it as it lower-cases the query.
inline constexpr std::array<std::string_view, 10> kGlobalIntentKeywords = {
    "全体", "主要テーマ", "総括", "包括", "俯瞰", "global", "overall", "theme", "themes", "summary"};

// Plans `request` (validated by the caller). The mode is the requested one, except that Auto
// becomes Global when the full Unicode lower-casing of the query contains the lower-casing of a
// keyword of kGlobalIntentKeywords as a substring (no word boundaries), else Local. Then:
// local: top_k max(top_k, 1), depth max(depth, 1); global: max(top_k, 10), max(depth, 2);
// drift: max(top_k, 5), min(max(depth, 2) + 1, 8). Steps are kPlanSteps. Pure; cannot fail.
[[nodiscard]] QueryPlan plan_query(const language::QueryRequest& request);

}  // namespace query::engine::planning
