#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <utility>

#include "query/engine/planning/citations.h"
#include "query/engine/execution/retrieval_result.h"
#include "query/engine/answer_synthesis.h"
#include "query/engine/lexical_features.h"
#include "query/engine/node_filters.h"
#include "query/engine/query_engine.h"

namespace query::engine {
namespace {

constexpr std::string_view kCacheHitStep = "semantic_cache_hit";

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point started) {
  const auto elapsed = std::chrono::steady_clock::now() - started;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

std::uint64_t elapsed_us(std::chrono::steady_clock::time_point started) {
  const auto elapsed = std::chrono::steady_clock::now() - started;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

bool has_step(const language::ExplainPlan& explain, std::string_view step) {
  return std::ranges::find(explain.steps, step) != explain.steps.end();
}

}  // namespace

namespace planning {

std::vector<language::Citation> build_citations(const std::vector<language::EvidenceNode>& nodes) {
  std::vector<language::Citation> citations;
  std::set<std::string_view> cited;
  for (const language::EvidenceNode& node : nodes) {
    if (!node.provenance.source) continue;
    if (!cited.insert(*node.provenance.source).second) continue;
    citations.push_back(language::Citation{*node.provenance.source, {0, node.data.size()}, node.id, node.confidence});
  }
  return citations;
}

}  // namespace planning

std::optional<language::QueryResponse> QueryEngine::cache_lookup(const SemanticCacheKey& key, std::string_view query,
                                                                  std::uint64_t now_unix) const {
  std::lock_guard lock(*cache_mu_);
  return semantic_cache_->lookup(key, query, now_unix);
}

void QueryEngine::cache_store(const SemanticCacheKey& key, std::string_view query, language::QueryResponse response,
                              std::uint64_t now_unix, std::optional<std::uint64_t> retention_until_unix) const {
  std::lock_guard lock(*cache_mu_);
  semantic_cache_->insert(key, query, std::move(response), now_unix, retention_until_unix);
}

std::expected<language::QueryResponse, QueryError> QueryEngine::execute(
    language::QueryRequest request, const std::optional<std::string>& tenant,
    const std::optional<storage::session::SessionOwner>& session_owner,
    std::chrono::steady_clock::time_point started) const {
  // 1-4. Validation, model id, plan, snapshot context.
  if (const auto invalid = request.validate()) return std::unexpected(QueryError::invalid_query(message(*invalid)));
  // The query's one reading of the wall clock. Were each step to read its own, a candidate chosen
  // as live in one second could be filtered as expired in the next, and the query would answer
  // without the live nodes that the expired one had pushed out of the candidates.
  const std::uint64_t instant = wall_clock_();
  const std::optional<std::uint64_t> now = retention_now(request, instant);
  const std::string model_id = request.embedding_model_id();
  planning::QueryPlan plan = planning::plan_query(request);
  // A global query hands its view to the community provider, so only the other modes read a
  // pinned position from the live graph.
  auto context = resolve_snapshot_context(request, plan.search_mode == language::SearchMode::Global
                                                       ? planning::PinnedRead::View
                                                       : planning::PinnedRead::LiveWhenCurrent);
  if (!context) return std::unexpected(std::move(context.error()));

  // 5. The working-memory session, when one is named and exists.
  std::optional<storage::session::Session> session;
  if (request.session_id) {
    auto read = repository_->read_session(*request.session_id, session_owner ? &*session_owner : nullptr);
    if (!read) return std::unexpected(QueryError::from_repository(std::move(read.error())));
    session = std::move(*read);
  }

  // 6-8. The semantic cache, for queries that carry no tenant and no session and are not live
  // global queries answered from the provider's summaries.
  const bool pinned_request = request.snapshot_id.has_value() || request.time_travel.has_value();
  const bool cacheable = !tenant && !request.session_id &&
                         !(community_provider_ && plan.search_mode == language::SearchMode::Global && !pinned_request);
  const SemanticCacheKey key = SemanticCacheKey::create(request, model_id, context->snapshot_id, plan.search_mode);
  if (cacheable) {
    if (auto cached = cache_lookup(key, request.query, instant)) {
      cached->latency_ms = elapsed_ms(started);
      if (!has_step(cached->explain, kCacheHitStep)) cached->explain.steps.emplace_back(kCacheHitStep);
      metrics_.record(elapsed_us(started), true);
      return std::move(*cached);
    }
  }

  // 9. A live global query pins the current position for the community provider; it stays a
  // live query for the summaries' validity and for retention.
  if (plan.search_mode == language::SearchMode::Global && community_provider_ && !context->pinned_view) {
    auto view = pin_snapshot(context->snapshot_id);
    if (!view) return std::unexpected(std::move(view.error()));
    context->pinned_view = std::move(*view);
  }

  // 10. The mode path.
  const storage::session::Session* session_graph = session ? &*session : nullptr;
  const auto run_mode_path = [&]() -> std::expected<execution::ExecutionOutcome, QueryError> {
    const storage::repo::GraphView* view = context->pinned_view.get();
    switch (plan.search_mode) {
      case language::SearchMode::Global:
        return execute_global(request, plan, tenant, now, model_id, *context, session_graph);
      case language::SearchMode::Drift: {
        auto drift = execute_drift(request, plan, model_id, tenant, now, view, session_graph);
        if (!drift) return std::unexpected(std::move(drift.error()));
        return execution::ExecutionOutcome{std::move(drift->first), std::move(drift->second), std::nullopt};
      }
      case language::SearchMode::Local:
      case language::SearchMode::Auto:
        return execute_local(request, plan, tenant, now, model_id, view, session_graph);
    }
    std::unreachable();
  };
  std::expected<execution::ExecutionOutcome, QueryError> outcome = run_mode_path();
  if (context->reads_live && repository_->applied_lsn() != context->lsn) {
    // A commit landed while the pinned query read the live graph, so some reads may have seen it:
    // read the position again, from its view.
    auto view = pin_snapshot(context->snapshot_id);
    if (!view) return std::unexpected(std::move(view.error()));
    context->pinned_view = std::move(*view);
    context->reads_live = false;
    outcome = run_mode_path();
  }
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  const storage::repo::GraphView* view = context->pinned_view.get();
  execution::RetrievalResult& round = outcome->round;

  // 11-16. The response.
  language::QueryResponse response;
  response.citations = planning::build_citations(round.nodes);
  GroundednessInput grounding;
  grounding.query = request.query;
  std::set<std::string_view> sources;
  for (const auto& node : round.nodes) {
    grounding.scores.push_back(node.score);
    if (node.provenance.source) sources.insert(*node.provenance.source);
  }
  grounding.evidence_nodes = round.nodes.size();
  grounding.distinct_sources = sources.size();
  grounding.has_edges = !round.edges.empty();
  response.groundedness = groundedness_score(grounding);
  if (request.mode != language::QueryMode::Evidence) {
    response.answer = outcome->global_answer ? std::move(*outcome->global_answer)
                                             : synthesize_answer(request.query, round.nodes);
  }
  response.evidence.nodes = std::move(round.nodes);
  response.evidence.edges = std::move(round.edges);
  for (const auto step : outcome->plan.steps) response.explain.steps.emplace_back(step);
  response.explain.effective_search_mode = outcome->plan.search_mode;
  response.explain.anchors = std::move(round.anchors);
  response.explain.expansion_paths = std::move(round.expansion_paths);
  response.explain.exclusions = std::move(round.exclusions);
  response.model_id = model_id;
  response.snapshot_id = context->snapshot_id;
  response.time_travel = context->time_travel;
  response.latency_ms = elapsed_ms(started);

  // 17-18. One metrics sample; the cache store.
  metrics_.record(elapsed_us(started), has_step(response.explain, kCacheHitStep));
  if (cacheable) {
    // A live answer must not be served once a node it cites has expired; a pinned one never
    // expires, as retention does not apply to past positions.
    std::optional<std::uint64_t> retention;
    if (!pinned_request) {
      std::vector<std::uint64_t> cited;
      for (const auto& node : response.evidence.nodes) cited.push_back(node.id);
      retention = earliest_retention(fetch_nodes(cited, view, session_graph));
    }
    cache_store(key, request.query, response, instant, retention);
  }
  return response;
}

}  // namespace query::engine
