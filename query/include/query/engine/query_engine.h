#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/audit/audit_event.h"
#include "core/audit/audit_failure_recorder.h"
#include "core/audit/audit_sink.h"
#include "core/metrics/metrics.h"
#include "query/engine/community_provider.h"
#include "query/engine/query_error.h"
#include "query/engine/semantic_cache.h"
#include "storage/community/community_summary.h"
#include "storage/repo/repository.h"

namespace query::engine {

// The number of recent query latencies the engine's metrics keep.
inline constexpr std::size_t kMetricsWindow = 1000;

// The read side's service object: one per process, built at start-up around the shared graph
// repository and kept until shutdown. It owns what outlives one query (the semantic cache, the
// query metrics, the audit-failure record) and holds the optional community provider and audit
// sink.
// Thread-safe: every operation takes the engine by const reference; all mutable state sits behind
// shared handles with their own locks (the cache behind cache_mu_, the metrics and the failure
// recorder behind theirs). The builders consume the engine and are for start-up only.
class QueryEngine {
 public:
  // An engine over `repository` with an empty, enabled semantic cache of the default settings
  // (256 entries, 3 characters, similarity 0.6, least recently used out, no ttl), metrics keeping
  // kMetricsWindow latencies, a fresh failure recorder, no fixed community summaries, no community
  // provider, no audit sink and audit_fail_open false. Cannot fail.
  [[nodiscard]] static QueryEngine create(std::shared_ptr<storage::repo::Repository> repository);

  // The engine with `sink` as its audit sink; a sink installed before is released.
  [[nodiscard]] QueryEngine with_audit_sink(std::shared_ptr<core::audit::AuditSink> sink) &&;

  // The engine with `provider` as its community provider; a provider installed before is released.
  [[nodiscard]] QueryEngine with_community_provider(std::shared_ptr<CommunityProvider> provider) &&;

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
};

// A query audit event: operation query, `outcome`, sequence 0 (the sink numbers it), the given
// model id, actor, tenant and snapshot id, and metadata "error" when `error` is given.
[[nodiscard]] core::audit::AuditEvent query_audit_event(core::audit::AuditOutcome outcome, std::string model_id,
                                                        std::optional<std::string> actor,
                                                        std::optional<std::string> tenant,
                                                        std::optional<std::string> snapshot_id,
                                                        std::optional<std::string> error);

}  // namespace query::engine
