/*
 * Builds an ingestion processor and wraps its ingest in authorization and auditing. The
 * constructor fits fixed defaults: 1000-character chunks overlapping by 100, a hash embedder built
 * with 768, a pass-through content policy, and fresh in-flight and audit-failure sets. ingest_as
 * and ingest_into_session_as first check the access policy and record a Denied event on refusal.
 * They then run ingest_document through ingest_with_audit, which records a Succeeded or Failed
 * event.
 */
#include "ingestion/processor/ingestion_processor.h"

#include <utility>

#include "core/log/log.h"
#include "ingestion/chunker/character_chunker.h"
#include "ingestion/embedding/hash_embedder.h"
#include "ingestion/processor/ingest_audit.h"

namespace ingestion::processor {

namespace {

constexpr std::string_view kTarget = "ingestion::processor";

using core::audit::AuditOutcome;

}  // namespace

IngestionProcessor::IngestionProcessor(std::shared_ptr<storage::repo::Repository> repository)
    : default_embedding_model_id_(kDefaultEmbeddingModelId),
      default_extraction_model_id_(kDefaultExtractionModelId),
      repository_(std::move(repository)),
      chunker_(std::make_unique<chunker::CharacterChunker>(
          chunker::CharacterChunkerOptions{.chunk_size = 1000, .overlap = 100, .trim_chunks = true})),
      embedder_(std::make_unique<embedding::HashEmbedder>(768)),
      content_policy_(std::make_unique<PassThroughContentPolicy>()),
      in_flight_(std::make_shared<InFlightSet>()),
      audit_failures_(std::make_shared<core::audit::AuditFailureRecorder>()) {}

IngestionProcessor IngestionProcessor::create(std::shared_ptr<storage::repo::Repository> repository) {
  return IngestionProcessor(std::move(repository));
}

// Callable only on an rvalue, so create(repo).with_job_queue(q) moves the processor along rather
// than copying it.
IngestionProcessor IngestionProcessor::with_job_queue(std::shared_ptr<jobs::JobQueue> queue) && {
  job_queue_ = std::move(queue);
  return std::move(*this);
}

IngestionProcessor IngestionProcessor::with_audit_sink(std::shared_ptr<core::audit::AuditSink> sink) && {
  audit_sink_ = std::move(sink);
  return std::move(*this);
}

void IngestionProcessor::set_default_extraction_model(std::string spec) {
  default_extraction_model_id_ = std::move(spec);
}

// Picks the embedding model: the request's embedding model id, else its general model id, else the
// processor default.
std::string IngestionProcessor::embedding_model_for(const core::model::IngestionRequest& request) const {
  if (request.embedding_model_id()) return *request.embedding_model_id();
  if (request.model_id()) return *request.model_id();
  return default_embedding_model_id_;
}

// With no sink set, auditing is skipped and succeeds. A sink failure always goes to the failure
// recorder, and the caller gets an AuditSink error only when audit_fail_open_ is false.
std::expected<void, IngestionError> IngestionProcessor::record_audit(core::audit::AuditEvent event) const {
  if (!audit_sink_) return {};
  auto recorded = audit_sink_->record(std::move(event));
  if (recorded) return {};
  audit_failures_->record_failure(recorded.error());
  if (audit_fail_open_) return {};
  return std::unexpected(IngestionError{IngestionErrc::AuditSink, core::audit::message(recorded.error())});
}

std::expected<NodeIds, IngestionError> IngestionProcessor::ingest_with_audit(
    std::string model_id, core::model::IngestionRequest request, std::string actor,
    std::optional<std::string> tenant, std::optional<std::string> session_id,
    std::optional<storage::session::SessionOwner> owner) const {
  // The tenant is copied before it is moved into the ingest, because the audit event needs it
  // afterwards.
  std::optional<std::string> event_tenant = tenant;
  auto result = ingest_document(std::move(request), std::move(tenant), std::move(session_id), std::move(owner));
  auto event = ingest_audit_event(result ? AuditOutcome::Succeeded : AuditOutcome::Failed, model_id,
                                  std::move(actor), std::move(event_tenant),
                                  result ? std::nullopt : std::optional<std::string>(message(result.error())));
  auto audited = record_audit(std::move(event));
  // A failed ingest keeps its own error; the recorder has already counted and logged the audit one.
  if (result && !audited) return std::unexpected(std::move(audited.error()));
  return result;
}

namespace {

// The shared part of both authorizing entry points: the access check and its denied event.
// Returns the Authorization error when the principal may not ingest on `resource`.
std::expected<void, IngestionError> authorize_ingest(const IngestionProcessor& processor, std::string_view model,
                                                     const core::access::Principal& principal,
                                                     const core::access::AccessPolicy& policy,
                                                     const core::access::ResourceContext& resource) {
  // An allowed check records no event here; the Succeeded or Failed event comes later from
  // ingest_with_audit.
  auto allowed = policy.authorize(principal, core::access::Action::Ingest, resource);
  if (allowed) return {};
  std::string reason = core::access::message(allowed.error());
  auto recorded = processor.record_audit(
      ingest_audit_event(AuditOutcome::Denied, model, principal.subject, principal.tenant, reason));
  // A failure to record the Denied event is logged and dropped, so the caller still gets the
  // Authorization error.
  if (!recorded) {
    core::log::swallow(kTarget, "audit event of a refused ingest not recorded", message(recorded.error()));
  }
  return std::unexpected(IngestionError{IngestionErrc::Authorization, std::move(reason)});
}

}  // namespace

std::expected<NodeIds, IngestionError> IngestionProcessor::ingest_as(
    core::model::IngestionRequest request, const core::access::Principal& principal,
    const core::access::AccessPolicy& policy, const core::access::ResourceContext& resource) const {
  // The model is found before the request is moved, and it labels both the denied event and the
  // outcome event.
  std::string model = embedding_model_for(request);
  if (auto allowed = authorize_ingest(*this, model, principal, policy, resource); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  return ingest_with_audit(std::move(model), std::move(request), principal.subject, principal.tenant, std::nullopt,
                           std::nullopt);
}

std::expected<NodeIds, IngestionError> IngestionProcessor::ingest_into_session_as(
    core::model::IngestionRequest request, std::string session_id, const core::access::Principal& principal,
    const core::access::AccessPolicy& policy, const core::access::ResourceContext& resource) const {
  std::string model = embedding_model_for(request);
  if (auto allowed = authorize_ingest(*this, model, principal, policy, resource); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  // A session ingest passes the principal's subject and tenant as the owner of its session writes.
  return ingest_with_audit(std::move(model), std::move(request), principal.subject, principal.tenant,
                           std::move(session_id), storage::session::SessionOwner{principal.subject, principal.tenant});
}

}  // namespace ingestion::processor
