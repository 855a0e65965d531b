/*
 * Wraps query execution in access checks, timing and auditing. execute_authorized asks the policy
 * first; a denial is audited and returned as an Authorization error. An allowed request goes to
 * execute_audited with the principal's subject and tenant as actor, tenant and session owner.
 * execute_audited runs execute, times failures into metrics_, and audits every outcome. On success
 * the audit write can still turn the result into an error.
 */
#include <chrono>
#include <utility>

#include "query/engine/answer_synthesis.h"
#include "query/engine/lexical_features.h"
#include "query/engine/node_filters.h"
#include "query/engine/query_engine.h"

namespace query::engine {

std::expected<language::QueryResponse, QueryError> QueryEngine::execute_authorized(
    const core::access::Principal& principal, const core::access::AccessPolicy& policy,
    const core::access::ResourceContext& resource, language::QueryRequest request) const {
  // Taken before the request is moved on, because a denial event needs it after the request is
  // gone.
  std::string model_id = request.embedding_model_id();
  auto allowed = policy.authorize(principal, core::access::Action::Query, resource);
  if (!allowed) {
    auto event = query_audit_event(core::audit::AuditOutcome::Denied, std::move(model_id), principal.subject,
                                   principal.tenant, std::nullopt, core::access::message(allowed.error()));
    // A failed write is counted by record_audit; the refusal is the answer either way.
    static_cast<void>(record_audit(std::move(event)));
    return std::unexpected(QueryError::from_access(std::move(allowed.error())));
  }
  // The session owner is built from the same subject and tenant that the audit events carry.
  return execute_audited(std::move(request), principal.subject, principal.tenant,
                         storage::session::SessionOwner{principal.subject, principal.tenant});
}

std::expected<language::QueryResponse, QueryError> QueryEngine::execute_audited(
    language::QueryRequest request, const std::optional<std::string>& actor, const std::optional<std::string>& tenant,
    const std::optional<storage::session::SessionOwner>& session_owner) const {
  // The same start instant is passed into execute, so both places measure from one point.
  const auto started = std::chrono::steady_clock::now();
  // Copied before the request is moved into execute; the audit event below still needs it.
  std::string model_id = request.embedding_model_id();
  auto result = execute(std::move(request), tenant, session_owner, started);
  if (!result) {
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // The elapsed time goes in as whole microseconds, with false marking a failed query.
    metrics_.record(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()),
                    false);
    auto event = query_audit_event(core::audit::AuditOutcome::Failed, std::move(model_id), actor, tenant,
                                   std::nullopt, message(result.error()));
    // The query's own error wins over a failed audit write, which record_audit has counted.
    static_cast<void>(record_audit(std::move(event)));
    return result;
  }
  auto event = query_audit_event(core::audit::AuditOutcome::Succeeded, std::move(model_id), actor, tenant,
                                 result->snapshot_id, std::nullopt);
  // On success a refused audit write discards the computed response and returns the audit error.
  // Under fail-open, record_audit reports success, so the response is kept.
  if (auto recorded = record_audit(std::move(event)); !recorded) return std::unexpected(std::move(recorded.error()));
  return result;
}

}  // namespace query::engine
