/*
 * Builds the query engine around a shared repository and sends its audit events to an optional
 * sink. The with_ setters take the engine by rvalue and return it with one more collaborator
 * attached. A failed audit write is always counted in a shared recorder, and audit_fail_open_
 * decides whether that failure also fails the caller.
 */
#include "query/engine/query_engine.h"

#include <utility>

namespace query::engine {

// The audit recorder, cache mutex and semantic cache are held through shared pointers, so the
// moves done by the with_ setters carry the same instances along.
QueryEngine::QueryEngine(std::shared_ptr<storage::repo::Repository> repository)
    : repository_(std::move(repository)),
      audit_failures_(std::make_shared<core::audit::AuditFailureRecorder>()),
      cache_mu_(std::make_shared<std::mutex>()),
      semantic_cache_(std::make_shared<SemanticCache>()),
      metrics_(core::metrics::Metrics::create(kMetricsWindow)) {}

QueryEngine QueryEngine::create(std::shared_ptr<storage::repo::Repository> repository) {
  return QueryEngine(std::move(repository));
}

// Callable only on an rvalue, so the setters chain from create, e.g.
// QueryEngine::create(repo).with_audit_sink(sink).with_wall_clock(clock).
QueryEngine QueryEngine::with_audit_sink(std::shared_ptr<core::audit::AuditSink> sink) && {
  audit_sink_ = std::move(sink);
  return std::move(*this);
}

QueryEngine QueryEngine::with_community_provider(std::shared_ptr<CommunityProvider> provider) && {
  community_provider_ = std::move(provider);
  return std::move(*this);
}

QueryEngine QueryEngine::with_wall_clock(WallClock clock) && {
  wall_clock_ = std::move(clock);
  return std::move(*this);
}

// With no sink, recording succeeds at once. A sink error is always counted first; it then becomes
// an AuditRecordFailed QueryError only when audit_fail_open_ is false.
std::expected<void, QueryError> QueryEngine::record_audit(core::audit::AuditEvent event) const {
  if (!audit_sink_) return {};
  auto recorded = audit_sink_->record(std::move(event));
  if (recorded) return {};
  audit_failures_->record_failure(recorded.error());
  if (audit_fail_open_) return {};
  return std::unexpected(QueryError::from_audit(recorded.error()));
}

// The cache is shared behind cache_mu_, so even reading its settings takes the lock.
SemanticCacheSettings QueryEngine::semantic_cache_settings() const {
  std::lock_guard lock(*cache_mu_);
  return semantic_cache_->settings();
}

core::audit::AuditEvent query_audit_event(core::audit::AuditOutcome outcome, std::string model_id,
                                          std::optional<std::string> actor, std::optional<std::string> tenant,
                                          std::optional<std::string> snapshot_id, std::optional<std::string> error) {
  core::audit::AuditEvent event(core::audit::AuditOperation::Query, outcome);
  event.model_id = std::move(model_id);
  event.actor = std::move(actor);
  event.tenant = std::move(tenant);
  event.snapshot_id = std::move(snapshot_id);
  // The error text goes into metadata under "error" only when one is given, so successful events
  // carry no such key.
  if (error) event.metadata["error"] = std::move(*error);
  return event;
}

}  // namespace query::engine
