#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string_view>
#include <utility>

#include "query/engine/execution/retrieval_result.h"
#include "query/engine/planning/query_plan.h"
#include "query/engine/query_error.h"

namespace query::engine::execution {

// DRIFT runs at most this many rounds, numbered from 0.
inline constexpr std::uint32_t kDriftMaxRounds = 4;
// The plan steps a DRIFT answer reports.
inline constexpr std::string_view kDriftSteps[] = {"vector_search", "drift_iterative_expansion", "graph_expansion",
                                                   "context_pruning"};

// The plan of DRIFT round `round`: `plan` with top_k = min(top_k + 2 * round, 50) (the addition
// saturating) and depth = min(depth + round, 8); steps and mode unchanged.
planning::QueryPlan drift_round_plan(const planning::QueryPlan& plan, std::uint32_t round);

// The stop rule, decided before the best round is updated: a round with more than two evidence
// nodes, or one that does not beat the best so far (`best` evidence nodes; 0 and no best round
// when `has_best` is false), ends the search.
bool drift_stops(std::size_t found, bool has_best, std::size_t best) noexcept;

// One round of a DRIFT search: the retrieval round under the given round plan.
using DriftRound = std::function<std::expected<RetrievalResult, QueryError>(const planning::QueryPlan&)>;

// The DRIFT search over `run_round`: sets `plan`'s mode to drift, runs rounds 0 to 3 with their
// round plans until the stop rule holds, keeps the round with the most evidence nodes (the earlier
// on equal counts), or the note "drift_no_evidence_found" when none found any, sets the DRIFT
// steps, appends "drift_exhausted_no_evidence" when the chosen result has no node, and returns it
// with a copy of `plan`. A failing round's error is returned at once.
[[nodiscard]] std::expected<std::pair<RetrievalResult, planning::QueryPlan>, QueryError> drift_search(
    planning::QueryPlan& plan, const DriftRound& run_round);

}  // namespace query::engine::execution
