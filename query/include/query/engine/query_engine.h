#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/access/access_policy.h"
#include "core/access/principal.h"
#include "core/audit/audit_event.h"
#include "core/audit/audit_failure_recorder.h"
#include "core/audit/audit_sink.h"
#include "core/metrics/metrics.h"
#include "query/engine/community_provider.h"
#include "query/engine/execution/retrieval_result.h"
#include "query/engine/node_filters.h"
#include "query/engine/planning/query_plan.h"
#include "query/engine/planning/snapshot_context.h"
#include "query/engine/query_error.h"
#include "query/engine/retention_key_memo.h"
#include "query/engine/semantic_cache.h"
#include "query/engine/summary_features.h"
#include "query/engine/view_cache.h"
#include "query/language/query_request.h"
#include "query/language/query_response.h"
#include "storage/community/community_summary.h"
#include "storage/graph/edge_key.h"
#include "storage/index/hnsw/vector_index.h"
#include "storage/repo/graph_view.h"
#include "storage/repo/repository.h"
#include "storage/session/session.h"

namespace query::engine {

// The number of recent query latencies the engine's metrics keep.
inline constexpr std::size_t kMetricsWindow = 1000;

// The read side's service object: one per process, built at start-up around the shared graph
// repository and kept until shutdown. It owns what outlives one query (the semantic cache, the
// query metrics, the audit-failure record) and holds the optional community provider and audit
// sink, and the wall clock its queries measure retention against.
// Thread-safe: every operation takes the engine by const reference; all mutable state sits behind
// shared handles with their own locks (the cache behind cache_mu_, the metrics and the failure
// recorder behind theirs). The builders consume the engine and are for start-up only.
class QueryEngine {
 public:
  // An engine over `repository` with an empty, enabled semantic cache of the default settings
  // (256 entries, 3 characters, similarity 0.6, least recently used out, no ttl), metrics keeping
  // kMetricsWindow latencies, a fresh failure recorder, no fixed community summaries, no community
  // provider, no audit sink, audit_fail_open false and the system clock (system_unix_seconds) as
  // its wall clock. Cannot fail.
  [[nodiscard]] static QueryEngine create(std::shared_ptr<storage::repo::Repository> repository);

  // The engine with `sink` as its audit sink; a sink installed before is released.
  [[nodiscard]] QueryEngine with_audit_sink(std::shared_ptr<core::audit::AuditSink> sink) &&;

  // The engine with `provider` as its community provider; a provider installed before is released.
  [[nodiscard]] QueryEngine with_community_provider(std::shared_ptr<CommunityProvider> provider) &&;

  // The engine with `clock` as its wall clock, which execute reads once per query (see there).
  [[nodiscard]] QueryEngine with_wall_clock(WallClock clock) &&;

  // Hands `event` to the audit sink. Without a sink the event is dropped: success. When the sink
  // fails, the failure is counted in audit_failures() and logged; then success when
  // audit_fail_open() is set, else AuditRecordFailed with the audit error's text.
  [[nodiscard]] std::expected<void, QueryError> record_audit(core::audit::AuditEvent event) const;

  // Diagnostic and test reads of the engine's state.
  const std::shared_ptr<storage::repo::Repository>& repository() const noexcept { return repository_; }
  const std::vector<storage::community::CommunitySummary>& community_summaries() const noexcept {
    return community_summaries_;
  }
  const core::audit::AuditFailureRecorder& audit_failures() const noexcept { return *audit_failures_; }
  const core::metrics::Metrics& metrics() const noexcept { return metrics_; }
  const std::shared_ptr<CommunityProvider>& community_provider() const noexcept { return community_provider_; }
  const std::shared_ptr<core::audit::AuditSink>& audit_sink() const noexcept { return audit_sink_; }
  bool audit_fail_open() const noexcept { return audit_fail_open_; }
  // A copy of the semantic cache's settings, read under cache_mu_.
  SemanticCacheSettings semantic_cache_settings() const;

  // Query execution (the driver, its audited and authorized entries, snapshot context, retrieval
  // and the mode paths) is declared below and defined in the engine's execution sources.
  // Locks: a query on a pinned view takes no lock of the graph; a live query takes one read lock
  // of the repository at a time (node map, graph store or edge properties) and releases it before
  // its next read, so commits may land between two reads of one query.
  // Retention: the operations below that decide it take `now`, the query's retention clock
  // (retention_now of the one reading of the wall clock that execute takes), and never read a
  // clock themselves, so a node is live or expired alike for every step of one query.

  // ---- Snapshot context and time travel ----

  // The state the request reads: its snapshot_id when present (time_travel then ignored), else
  // the catalog entry at its time_travel instant, else the current snapshot id (live, no view).
  // Errors: InvalidQuery "snapshot_id must be wal-lsn-<lsn>: {id}"; NotFound "snapshot_id `{id}`"
  // (beyond the log) or "time_travel `{text}`" (no catalog entry at or before the instant);
  // InvalidQuery from parse_time_travel; Repository for any other failure to build the view.
  // With PinnedRead::LiveWhenCurrent, a pinned position that the live graph holds exactly (and
  // that is durable) and that no cached view holds gets no view: `reads_live` is set instead.
  [[nodiscard]] std::expected<planning::SnapshotContext, QueryError> resolve_snapshot_context(
      const language::QueryRequest& request, planning::PinnedRead read = planning::PinnedRead::View) const;

  // A shared read view at `snapshot_id`, from the engine's view cache when a query pinned the same
  // id before, else rebuilt from the log. Errors as resolve_snapshot_context maps them.
  [[nodiscard]] std::expected<std::shared_ptr<const storage::repo::GraphView>, QueryError> pin_snapshot(
      std::string_view snapshot_id) const;

  // Node records by id: the session's copies first, in the order of `ids`; then the others from
  // `view` when given (no lock), else from the live graph (one read lock), ascending by id. Ids
  // found nowhere are skipped; repeated ids are not merged. `view` and `session` are borrowed.
  std::vector<core::model::Node> fetch_nodes(std::span<const std::uint64_t> ids, const storage::repo::GraphView* view,
                                             const storage::session::Session* session) const;

  // ---- Vector candidates ----

  // The nodes whose embeddings are nearest to the query text, best first, each id once: the
  // view's (or live graph's) index searched for the plan's top_k (twice that for a global plan),
  // merged with the session's nodes. Under `tenant`, and for a live query (one with a retention
  // clock `now`), the top hits among the nodes that the node filters for tenant and retention at
  // `now` keep, as if the others were absent: the graph's search among the nodes it holds for
  // that scope (Repository::scoped_search, GraphView::scoped_search), which reads no node record
  // and costs no more for expired nodes than for another tenant's, merged with the session's
  // nodes that pass the same filters, a session node replacing the graph's node of its id (a graph
  // hit whose session record fails them is dropped). Empty when no node of the graph or session
  // has an embedding. Never fails.
  std::vector<storage::index::hnsw::ScoredId> vector_candidates(const language::QueryRequest& request,
                                                                const planning::QueryPlan& plan,
                                                                std::string_view model_id,
                                                                const std::optional<std::string>& tenant,
                                                                std::optional<std::uint64_t> now,
                                                                const storage::repo::GraphView* view,
                                                                const storage::session::Session* session) const;

  // Every node id of the view (or the live graph) and of the session, ascending, each once.
  std::vector<std::uint64_t> all_node_ids(const storage::repo::GraphView* view,
                                          const storage::session::Session* session) const;

  // ---- Retrieval round and the mode paths ----

  // One retrieval round: anchors from the vector candidates (or the smallest node id, within the
  // tenant when one is given), a breadth-first walk of each anchor's outgoing edges to the plan's
  // depth, node filters (retention at `now`, as for the candidates), scoring, pruning to the
  // request's top_k, and the edges between kept nodes with their provenance. Under a tenant the
  // walk never enters another tenant's node, so no id, path or relation of one shows anywhere in
  // the result; an edge of the tenant's own node to an id without a record is walked and gives
  // that id the exclusion "missing_node", as it does without a tenant. The only error is
  // InvalidQuery from an unreadable time range.
  [[nodiscard]] std::expected<execution::RetrievalResult, QueryError> retrieve(
      const language::QueryRequest& request, const planning::QueryPlan& plan, std::string_view model_id,
      const std::optional<std::string>& tenant, std::optional<std::uint64_t> now,
      const storage::repo::GraphView* view, const storage::session::Session* session) const;

  // The properties of the given edges that have any: from `view` when given, else the live graph.
  storage::graph::EdgePropertyMap edge_properties(std::span<const storage::graph::EdgeKey> keys,
                                                  const storage::repo::GraphView* view) const;

  // Up to four rounds, each one hop deeper and two candidates wider, keeping the one with the
  // most evidence nodes. Sets `plan`'s mode to drift and its steps to the DRIFT steps, and returns
  // the chosen round with a copy of `plan`. A failing round fails the search with its error.
  [[nodiscard]] std::expected<std::pair<execution::RetrievalResult, planning::QueryPlan>, QueryError> execute_drift(
      const language::QueryRequest& request, planning::QueryPlan& plan, std::string_view model_id,
      const std::optional<std::string>& tenant, std::optional<std::uint64_t> now,
      const storage::repo::GraphView* view, const storage::session::Session* session) const;

  // One round; an automatically chosen local query with at most one evidence node is handed to
  // DRIFT. Errors: those of the rounds.
  [[nodiscard]] std::expected<execution::ExecutionOutcome, QueryError> execute_local(
      const language::QueryRequest& request, planning::QueryPlan plan, const std::optional<std::string>& tenant,
      std::optional<std::uint64_t> now, std::string_view model_id, const storage::repo::GraphView* view,
      const storage::session::Session* session) const;

  // Map-reduce over the community summaries valid at the context's position, or one of the
  // fallbacks to a plain round, each noted in the exclusions. Replaces `plan`'s steps. A pinned
  // context's rounds read its view; a live one's read the live graph, its view (pinned for the
  // provider) serving only the provider, the retention test and the summaries' member nodes. The
  // retention test (a live query with a provider falls back when the view holds
  // "retention_until_unix") looks only at the tenant's own nodes under a tenant, and is answered
  // once per view and tenant. Errors: those of the rounds; Repository when the provider fails;
  // InvalidQuery "community provider requires a pinned graph view" when a provider is installed
  // and the context has no view.
  [[nodiscard]] std::expected<execution::ExecutionOutcome, QueryError> execute_global(
      const language::QueryRequest& request, planning::QueryPlan& plan, const std::optional<std::string>& tenant,
      std::optional<std::uint64_t> now, std::string_view model_id, const planning::SnapshotContext& context,
      const storage::session::Session* session) const;

  // ---- The execution driver and its entries ----

  // Runs one query to its response: validation, plan, snapshot context, session read, the
  // semantic cache for cacheable queries, the mode path, citations, groundedness and answer, one
  // metrics sample, the cache store. A failure records no sample and stores nothing.
  // One query, one instant: the wall clock is read once, and that reading decides every retention
  // question of the query, in the vector candidates, the node filters, every round of the mode
  // path and the cache's retention checks.
  [[nodiscard]] std::expected<language::QueryResponse, QueryError> execute(
      language::QueryRequest request, const std::optional<std::string>& tenant,
      const std::optional<storage::session::SessionOwner>& session_owner,
      std::chrono::steady_clock::time_point started) const;

  // execute, timed from its first instruction, with exactly one audit event: "succeeded" with the
  // response's snapshot id, or "failed" with the error's text (and a latency sample, since execute
  // recorded none). A failed audit write fails a successful query with AuditRecordFailed unless
  // audit_fail_open is set; a failed query keeps its own error.
  [[nodiscard]] std::expected<language::QueryResponse, QueryError> execute_audited(
      language::QueryRequest request, const std::optional<std::string>& actor,
      const std::optional<std::string>& tenant,
      const std::optional<storage::session::SessionOwner>& session_owner) const;

  // The query tool's entry: authorizes `principal` for Query on `resource`; a refusal is audited
  // as "denied" and returns Authorization without validating or timing anything; otherwise
  // execute_audited with the principal's subject as actor, its tenant as query tenant and both
  // as the session owner.
  [[nodiscard]] std::expected<language::QueryResponse, QueryError> execute_authorized(
      const core::access::Principal& principal, const core::access::AccessPolicy& policy,
      const core::access::ResourceContext& resource, language::QueryRequest request) const;

  // The cached response for `key` and `query`, under the semantic cache's mutex; `now_unix` is
  // the query's reading of the wall clock (SemanticCache::lookup).
  std::optional<language::QueryResponse> cache_lookup(const SemanticCacheKey& key, std::string_view query,
                                                      std::uint64_t now_unix) const;
  // Stores `response` under `key` and `query`, under the semantic cache's mutex; it is served
  // until `retention_until_unix` when given (the earliest retention among the nodes it cites).
  // `now_unix` as for cache_lookup.
  void cache_store(const SemanticCacheKey& key, std::string_view query, language::QueryResponse response,
                   std::uint64_t now_unix, std::optional<std::uint64_t> retention_until_unix) const;

 private:
  explicit QueryEngine(std::shared_ptr<storage::repo::Repository> repository);

  // Immutable after start-up.
  std::vector<storage::community::CommunitySummary> community_summaries_;  // used when no provider is installed
  std::shared_ptr<storage::repo::Repository> repository_;
  std::shared_ptr<core::audit::AuditFailureRecorder> audit_failures_;
  std::shared_ptr<std::mutex> cache_mu_;         // guards *semantic_cache_; held for one call, never across a wait
  std::shared_ptr<SemanticCache> semantic_cache_;  // Guarded by *cache_mu_.
  core::metrics::Metrics metrics_;
  std::shared_ptr<CommunityProvider> community_provider_;
  std::shared_ptr<core::audit::AuditSink> audit_sink_;
  bool audit_fail_open_ = false;  // nothing in this system sets it
  WallClock wall_clock_ = system_unix_seconds;
  // Read views of immutable positions, shared by the queries that pin them (bounded, least
  // recently used out); locks internally.
  std::shared_ptr<ViewCache> view_cache_ = std::make_shared<ViewCache>();
  // The word features of the community summaries global search has ranked, shared by the queries
  // (bounded); locks internally.
  std::shared_ptr<SummaryFeatureCache> summary_features_ = std::make_shared<SummaryFeatureCache>();
  // Whether a view holds retention data a tenant may see, per view and tenant (bounded, holds
  // views weakly); locks internally.
  std::shared_ptr<RetentionKeyMemo> retention_keys_ = std::make_shared<RetentionKeyMemo>();
};

// A query audit event: operation query, `outcome`, sequence 0 (the sink numbers it), the given
// model id, actor, tenant and snapshot id, and metadata "error" when `error` is given.
[[nodiscard]] core::audit::AuditEvent query_audit_event(core::audit::AuditOutcome outcome, std::string model_id,
                                                        std::optional<std::string> actor,
                                                        std::optional<std::string> tenant,
                                                        std::optional<std::string> snapshot_id,
                                                        std::optional<std::string> error);

}  // namespace query::engine
