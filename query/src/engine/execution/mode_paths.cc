/*
 * Runs the local and global search modes on top of retrieve. Local mode runs one retrieval round
 * and hands over to drift search when an Auto request was planned as Local and found at most one
 * node. Global mode answers from community summaries: after checks that can send it to a plain
 * retrieval round through the `fallback` helper, it loads the summaries, keeps those valid at the
 * query's position, reranks them, fetches their top nodes, filters summaries against those nodes
 * and quotes the relevant ones. Exclusion notes record the branch taken.
 */
#include <fmt/format.h>
#include <unordered_map>
#include <utility>

#include "query/engine/execution/global_summaries.h"
#include "query/engine/execution/retrieval_result.h"
#include "query/engine/answer_synthesis.h"
#include "query/engine/lexical_features.h"
#include "query/engine/node_filters.h"
#include "query/engine/query_engine.h"

namespace query::engine {
namespace {

using execution::ExecutionOutcome;
using storage::community::CommunitySummary;

constexpr std::size_t kGlobalSynthesisLimit = 5;

// A request names a fixed position when it carries a snapshot id or a time-travel text.
bool has_pin(const language::QueryRequest& request) {
  return request.snapshot_id.has_value() || request.time_travel.has_value();
}

}  // namespace

namespace execution {

std::vector<CommunitySummary> summaries_valid_at(const std::vector<CommunitySummary>& summaries,
                                                 const planning::SnapshotContext& context) {
  std::vector<CommunitySummary> valid;
  for (const CommunitySummary& summary : summaries) {
    // A summary with an LSN range is valid when the context's LSN lies inside it, ends included:
    // range [10, 20] accepts 20 and rejects 21. A summary without a range is valid only for an
    // unpinned context.
    const bool ok = summary.lsn_range
                        ? summary.lsn_range->first <= context.lsn && context.lsn <= summary.lsn_range->second
                        : !context.pinned;
    if (ok) valid.push_back(summary);
  }
  return valid;
}

bool view_has_retention_key(const storage::repo::GraphView* view, const std::optional<std::string>& tenant) {
  if (view == nullptr) return false;
  // Scans the view's nodes until one has a retention key, skipping other tenants' nodes when a
  // tenant is given; a null view reports none.
  for (const auto& [id, node] : view->nodes()) {
    if (tenant && !node_in_tenant(node, *tenant)) continue;
    if (node.properties.contains("retention_until_unix")) return true;
  }
  return false;
}

std::string format_community_line(const CommunitySummary& summary) {
  // Level 1, id 7 and text "x" give "[Community L1-C7] x".
  return fmt::format("[Community L{}-C{}] {}", summary.level, summary.id, summary.text);
}

std::string synthesize_global_answer(std::string_view query,
                                     const std::vector<std::pair<const CommunitySummary*, float>>& ranked,
                                     std::size_t limit) {
  const std::size_t taken = std::min(limit, ranked.size());
  // An empty ranking or a zero limit gives the no-evidence text.
  if (taken == 0) return fmt::format("No community-level evidence found for query: {}", query);
  std::string lines;
  for (std::size_t i = 0; i < taken; ++i) {
    if (i > 0) lines += " | ";
    lines += format_community_line(*ranked[i].first);
  }
  return fmt::format("Global synthesis from {} community summaries: {}", taken, lines);
}

}  // namespace execution

std::expected<ExecutionOutcome, QueryError> QueryEngine::execute_local(
    const language::QueryRequest& request, planning::QueryPlan plan, const std::optional<std::string>& tenant,
    std::optional<std::uint64_t> now, std::string_view model_id, const storage::repo::GraphView* view,
    const storage::session::Session* session) const {
  auto round = retrieve(request, plan, model_id, tenant, now, view, session);
  if (!round) return std::unexpected(std::move(round.error()));
  // Nodes without any edge mean expansion added nothing beyond the vector hits.
  if (!round->nodes.empty() && round->edges.empty()) {
    round->exclusions.push_back(execution::note("no_graph_expansion_vector_only_fallback"));
  }
  // Only Auto requests that the planner resolved to Local fall back. The local round is discarded,
  // and drift runs on this function's own copy of the plan.
  if (request.search_mode == language::SearchMode::Auto && plan.search_mode == language::SearchMode::Local &&
      round->nodes.size() <= 1) {
    auto drift = execute_drift(request, plan, model_id, tenant, now, view, session);
    if (!drift) return std::unexpected(std::move(drift.error()));
    drift->first.exclusions.push_back(execution::note("auto_fallback_to_drift_due_to_insufficient_evidence"));
    return ExecutionOutcome{std::move(drift->first), std::move(drift->second), std::nullopt};
  }
  return ExecutionOutcome{std::move(*round), std::move(plan), std::nullopt};
}

std::expected<ExecutionOutcome, QueryError> QueryEngine::execute_global(
    const language::QueryRequest& request, planning::QueryPlan& plan, const std::optional<std::string>& tenant,
    std::optional<std::uint64_t> now, std::string_view model_id, const planning::SnapshotContext& context,
    const storage::session::Session* session) const {
  const storage::repo::GraphView* view = context.pinned_view.get();
  // A live query's view exists for the community provider only: its rounds read the live graph,
  // which holds the same position unless a commit has landed since, so the view never has to
  // build a vector index for them.
  const storage::repo::GraphView* round_view = context.pinned ? view : nullptr;
  const auto fallback = [&](std::string_view step,
                            std::optional<std::string_view> note) -> std::expected<ExecutionOutcome, QueryError> {
    // Overwrites the caller's plan steps, so the reported steps name the fallback taken.
    plan.steps = {"vector_search", "graph_expansion", "context_pruning", step};
    auto round = retrieve(request, plan, model_id, tenant, now, round_view, session);
    if (!round) return std::unexpected(std::move(round.error()));
    if (note) round->exclusions.push_back(execution::note(*note));
    // `plan` refers to the caller's plan, so it is copied into the outcome rather than moved.
    return ExecutionOutcome{std::move(*round), plan, std::nullopt};
  };

  // 1-2. Settings under which summaries cannot be used.
  if (tenant && !community_provider_) {
    // A tenant-scoped query without a community provider never reads the engine's own summary
    // list.
    return fallback("global_fallback_tenant_scoped", "global_summary_disabled_by_tenant_scope");
  }
  // With a provider, an entity-type filter, a time range, or an unpinned query whose view holds a
  // retention key sends the query to plain retrieval without a note.
  if (community_provider_ &&
      (!request.filters.entity_type.empty() || request.filters.time_range.has_value() ||
       (!has_pin(request) && retention_keys_->has_retention_key(context.pinned_view, tenant)))) {
    return fallback("global_fallback_summary_constraints", std::nullopt);
  }

  // 3-5. The summaries, and those valid at the query's position.
  std::vector<CommunitySummary> summaries;
  if (community_provider_) {
    // The provider is handed the pinned view, so a missing view is an invalid query rather than a
    // fallback.
    if (!context.pinned_view) {
      return std::unexpected(QueryError::invalid_query("community provider requires a pinned graph view"));
    }
    auto provided = community_provider_->communities(context.pinned_view, tenant);
    if (!provided) return std::unexpected(QueryError::from_repository(std::move(provided.error())));
    summaries = std::move(*provided);
  } else {
    summaries = community_summaries_;
  }
  if (summaries.empty()) {
    return fallback("global_fallback_no_community_data", "no_community_data_fallback_to_vector");
  }
  const std::vector<CommunitySummary> valid = execution::summaries_valid_at(summaries, context);
  // When the context is unpinned, an empty valid set continues: nothing ranks, and without a
  // relation filter the query ends with the global_no_relevant_community_summary note.
  if (valid.empty() && context.pinned) {
    return fallback("global_fallback_snapshot_pinned", "global_summary_disabled_by_snapshot_pin");
  }

  // 6. Map-reduce.
  auto round = retrieve(request, plan, model_id, tenant, now, round_view, session);
  if (!round) return std::unexpected(std::move(round.error()));
  // Each ranked entry points into `valid`, which outlives every use below.
  const auto ranked = rerank_summaries(request.query, valid, summary_features_->features_of(valid));
  const TextSet allowed = allowed_relation_set(request);
  // An unreadable time range fails the query even though the retrieval round has already run.
  auto range = parse_time_range(request);
  if (!range) return std::unexpected(std::move(range.error()));
  const TextSet entity_types(request.filters.entity_type.begin(), request.filters.entity_type.end());

  // Top node ids of all ranked summaries in rank order, each kept once at its first appearance.
  std::vector<std::uint64_t> member_ids;
  std::unordered_set<std::uint64_t> seen;
  for (const auto& [summary, score] : ranked) {
    for (const std::uint64_t id : summary->top_nodes) {
      if (seen.insert(id).second) member_ids.push_back(id);
    }
  }
  std::unordered_map<std::uint64_t, core::model::Node> members;
  // Fetched from the context's view without a session; try_emplace keeps the first record when an
  // id repeats.
  for (core::model::Node& node : fetch_nodes(member_ids, view, nullptr)) {
    const std::uint64_t id = node.id;
    members.try_emplace(id, std::move(node));
  }

  std::optional<std::string> answer;
  // Any relation filter withholds the summary answer but keeps the retrieval round's evidence.
  if (!allowed.empty()) {
    round->exclusions.push_back(execution::note("global_summary_disabled_by_relation_filter"));
  } else {
    std::vector<std::pair<const CommunitySummary*, float>> relevant;
    for (const auto& pair : ranked) {
      if (summary_is_relevant(pair, members, entity_types, *range, now, tenant)) relevant.push_back(pair);
    }
    if (relevant.empty()) {
      round->exclusions.push_back(execution::note("global_no_relevant_community_summary"));
    } else {
      answer = execution::synthesize_global_answer(request.query, relevant, kGlobalSynthesisLimit);
    }
  }
  plan.steps = {"vector_search", "community_map_reduce", "graph_expansion", "context_pruning"};
  // The answer stays empty when a relation filter or a lack of relevant summaries withheld it.
  return ExecutionOutcome{std::move(*round), plan, std::move(answer)};
}

}  // namespace query::engine
