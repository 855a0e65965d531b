/*
 * Chooses a query's search mode and raises top_k and traversal depth to that mode's minimums. Auto
 * becomes Global when the lower-cased query contains any lower-cased global-intent keyword, and
 * Local otherwise.
 */
#include "query/engine/planning/query_plan.h"

#include <algorithm>
#include <string>

#include "core/text/lower_case.h"

namespace query::engine::planning {

namespace {

using language::SearchMode;

SearchMode resolve_mode(const language::QueryRequest& request) {
  if (request.search_mode != SearchMode::Auto) return request.search_mode;
  const std::string lowered = core::text::lower_case(request.query);
  // This is a substring match, so a keyword inside a longer word also counts.
  for (const std::string_view keyword : kGlobalIntentKeywords) {
    if (lowered.find(core::text::lower_case(keyword)) != std::string::npos) return SearchMode::Global;
  }
  return SearchMode::Local;
}

}  // namespace

QueryPlan plan_query(const language::QueryRequest& request) {
  QueryPlan plan;
  plan.steps.assign(kPlanSteps.begin(), kPlanSteps.end());
  plan.search_mode = resolve_mode(request);
  const std::uint8_t depth = request.traversal.depth;
  switch (plan.search_mode) {
    case SearchMode::Global:
      // For example top_k 3 and depth 1 become 10 and 2.
      plan.top_k = std::max<std::uint64_t>(request.top_k, 10);
      plan.depth = std::max<std::uint8_t>(depth, 2);
      break;
    case SearchMode::Drift: {
      // max(depth, 2) + 1 saturates at 255 before the cap; the cap makes that moot but keeps the
      // sum from wrapping.
      const unsigned raised = std::min(std::max<unsigned>(depth, 2) + 1, 255u);
      plan.top_k = std::max<std::uint64_t>(request.top_k, 5);
      // Depth is max(depth, 2) + 1 capped at 8: depth 0 gives 3, and depth 20 gives 8.
      plan.depth = static_cast<std::uint8_t>(std::min(raised, 8u));
      break;
    }
    case SearchMode::Local:
    // resolve_mode never returns Auto, so this label only completes the switch.
    case SearchMode::Auto:
      plan.top_k = std::max<std::uint64_t>(request.top_k, 1);
      plan.depth = std::max<std::uint8_t>(depth, 1);
      break;
  }
  return plan;
}

}  // namespace query::engine::planning
