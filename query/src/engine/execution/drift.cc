/*
 * Runs drift search: up to kDriftMaxRounds retrieval rounds, each with a plan widened by its round
 * number, keeping the round that found the most nodes. drift_search takes the round as a callback,
 * and QueryEngine::execute_drift supplies one that calls retrieve with the request's context. The
 * caller's plan is changed in place: its mode becomes Drift and its steps become kDriftSteps.
 */
#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "query/engine/execution/drift_search.h"
#include "query/engine/execution/retrieval_result.h"
#include "query/engine/answer_synthesis.h"
#include "query/engine/lexical_features.h"
#include "query/engine/node_filters.h"
#include "query/engine/query_engine.h"

namespace query::engine {

namespace execution {

planning::QueryPlan drift_round_plan(const planning::QueryPlan& plan, std::uint32_t round) {
  constexpr std::uint64_t kMaxTopK = 50;
  constexpr std::uint64_t kMaxDepth = 8;
  planning::QueryPlan round_plan = plan;
  // Round r adds 2r to top_k and r to depth, capped at 50 and 8, and the addition saturates so it
  // cannot wrap before the cap. Top_k 10 and depth 2 in round 3 give 16 and 5; a top_k above 50
  // becomes 50 even in round 0.
  const std::uint64_t widen = 2 * static_cast<std::uint64_t>(round);
  const std::uint64_t top_k =
      plan.top_k > std::numeric_limits<std::uint64_t>::max() - widen ? std::numeric_limits<std::uint64_t>::max()
                                                                     : plan.top_k + widen;
  round_plan.top_k = std::min(top_k, kMaxTopK);
  round_plan.depth = static_cast<std::uint8_t>(std::min<std::uint64_t>(plan.depth + std::uint64_t{round}, kMaxDepth));
  return round_plan;
}

bool drift_stops(std::size_t found, bool has_best, std::size_t best) noexcept {
  // More than two nodes ends the search; otherwise a round that finds no more than the best so far
  // ends it. Rounds that find 1 node and then 1 node stop at the second.
  return found > 2 || (has_best && found <= best);
}

std::expected<std::pair<RetrievalResult, planning::QueryPlan>, QueryError> drift_search(planning::QueryPlan& plan,
                                                                                      const DriftRound& run_round) {
  plan.search_mode = language::SearchMode::Drift;
  std::optional<RetrievalResult> best;
  for (std::uint32_t round = 0; round < kDriftMaxRounds; ++round) {
    auto result = run_round(drift_round_plan(plan, round));
    if (!result) return std::unexpected(std::move(result.error()));
    const std::size_t found = result->nodes.size();
    const std::size_t best_found = best ? best->nodes.size() : 0;
    // Computed before `best` is replaced, so each round is compared with the earlier best.
    const bool stop = drift_stops(found, best.has_value(), best_found);
    if (found > best_found) best = std::move(*result);
    if (stop) break;
  }
  RetrievalResult chosen;
  if (best) {
    chosen = std::move(*best);
  } else {
    chosen.exclusions.push_back(note("drift_no_evidence_found"));
  }
  plan.steps.assign(std::begin(kDriftSteps), std::end(kDriftSteps));
  // A kept round always has nodes, so this note appears only together with
  // drift_no_evidence_found.
  if (chosen.nodes.empty()) chosen.exclusions.push_back(note("drift_exhausted_no_evidence"));
  // The returned plan keeps the caller's top_k and depth, not any round's widened values.
  return std::pair{std::move(chosen), plan};
}

}  // namespace execution

std::expected<std::pair<execution::RetrievalResult, planning::QueryPlan>, QueryError> QueryEngine::execute_drift(
    const language::QueryRequest& request, planning::QueryPlan& plan, std::string_view model_id,
    const std::optional<std::string>& tenant, std::optional<std::uint64_t> now,
    const storage::repo::GraphView* view, const storage::session::Session* session) const {
  return execution::drift_search(plan, [&](const planning::QueryPlan& round_plan) {
    return retrieve(request, round_plan, model_id, tenant, now, view, session);
  });
}

}  // namespace query::engine
