#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/access/access_policy.h"
#include "core/access/principal.h"
#include "core/audit/audit_event.h"
#include "core/audit/audit_failure_recorder.h"
#include "core/audit/audit_sink.h"
#include "core/governance/tenant_policy.h"
#include "core/model/ingestion_request.h"
#include "ingestion/chunker/chunker.h"
#include "ingestion/embedding/embedder.h"
#include "ingestion/processor/content_policy.h"
#include "ingestion/processor/in_flight.h"
#include "ingestion/processor/ingestion_error.h"
#include "jobs/job_queue.h"
#include "storage/repo/repository.h"
#include "storage/session/session.h"

namespace ingestion::processor {

// The embedding model of a request that names none.
inline constexpr std::string_view kDefaultEmbeddingModelId = "embedding-default-v1";
// The extraction model spec of a request that names none, until set_default_extraction_model.
inline constexpr std::string_view kDefaultExtractionModelId = "divudov-uver@1.0.0";

// The node ids of one ingest, in chunk order.
using NodeIds = std::vector<std::uint64_t>;

// Turns ingestion requests into chunk nodes: the only writer of chunk nodes. Each ingest derives
// tenant-scoped keys from the request's content hash and from the caller's idempotency key, refuses
// a second concurrent ingest of the same key, returns the ids of an earlier ingest of the same key
// or content instead of ingesting again, prepares and chunks the document, embeds every chunk and
// either writes the nodes into a session graph or commits them to the main graph in one batch with
// their idempotency records; with a job queue it then makes the log durable and enqueues one
// extraction job per new node. The authorizing entry points check the caller's right to ingest and
// leave exactly one audit event per call.
//
// Built once at start-up (create, then the with_* steps and set_default_extraction_model, which
// are not thread-safe), then shared read-only: every ingest method may be called from any number of
// threads at once. The in-flight set and the audit failure recorder are the only state that calls
// change; the processor takes no lock of its own beyond the in-flight set's, and none while it
// waits for the repository or the job queue. The repository, queue and sink are shared handles.
class IngestionProcessor {
 public:
  // A processor over `repository` (not null) with the embedding model "embedding-default-v1", the
  // extraction model "divudov-uver@1.0.0", a CharacterChunker (1000 characters, overlap 100,
  // trimmed pieces), a HashEmbedder of 768 dimensions, the pass-through content policy, an empty
  // in-flight set and a fresh audit failure recorder; no job queue, no audit sink, no governance
  // store, and audit failures failing the call.
  [[nodiscard]] static IngestionProcessor create(std::shared_ptr<storage::repo::Repository> repository);

  IngestionProcessor(IngestionProcessor&&) noexcept = default;
  IngestionProcessor& operator=(IngestionProcessor&&) noexcept = default;
  IngestionProcessor(const IngestionProcessor&) = delete;
  IngestionProcessor& operator=(const IngestionProcessor&) = delete;
  ~IngestionProcessor() = default;

  // This processor with `queue` as where extraction jobs go (a queue set before is released).
  [[nodiscard]] IngestionProcessor with_job_queue(std::shared_ptr<jobs::JobQueue> queue) &&;
  // This processor with `sink` as where audit events go (a sink set before is released).
  [[nodiscard]] IngestionProcessor with_audit_sink(std::shared_ptr<core::audit::AuditSink> sink) &&;
  // Replaces the extraction model spec used when a request names none.
  void set_default_extraction_model(std::string spec);

  // --- Authorizing entry points (the MCP tools') ---

  // Ingests `request` into the main graph for `principal`. First checks, with `policy`, the
  // principal's right to Ingest on `resource`:
  // - refused: records a denied audit event (actor and tenant of the principal, the request's
  //   embedding model, "error" = the access error's text), drops whatever that record returns and
  //   returns Authorization with the access error's text. Nothing else is read or written.
  // - allowed: ingest_with_audit with the principal's subject and tenant, no session.
  [[nodiscard]] std::expected<NodeIds, IngestionError> ingest_as(core::model::IngestionRequest request,
                                                                 const core::access::Principal& principal,
                                                                 const core::access::AccessPolicy& policy,
                                                                 const core::access::ResourceContext& resource) const;

  // As ingest_as, but into the session graph `session_id`, written as the principal's (subject and
  // tenant): no idempotency lookup or records, no log write, no jobs.
  [[nodiscard]] std::expected<NodeIds, IngestionError> ingest_into_session_as(
      core::model::IngestionRequest request, std::string session_id, const core::access::Principal& principal,
      const core::access::AccessPolicy& policy, const core::access::ResourceContext& resource) const;

  // --- The pipeline ---

  // ingest_document, then one audit event: succeeded, or failed with "error" = the error's text,
  // with `model_id`, `actor` and `tenant`. Returns the ingest's error when it failed (a failure to
  // record is then dropped); when it succeeded but the event could not be recorded, returns
  // AuditSink and drops the ids, although the ingest is complete.
  [[nodiscard]] std::expected<NodeIds, IngestionError> ingest_with_audit(
      std::string model_id, core::model::IngestionRequest request, std::string actor,
      std::optional<std::string> tenant, std::optional<std::string> session_id,
      std::optional<storage::session::SessionOwner> owner) const;

  // Ingests one request, in this order:
  // 0. InvalidUtf8 when a text of the request or the tenant is not UTF-8 (check_request_texts).
  // 1. Residency precheck of the request's metadata (Governance).
  // 2. Keys: content key = tenant_scoped_key(tenant, "content", content hash); idempotency key =
  //    tenant_scoped_key(tenant, "key", the caller's key) when the request has one; the in-flight key
  //    is the idempotency key when there is one, else the content key.
  // 3. Takes the in-flight key: IdempotencyConflict with the key when another ingest holds it. The
  //    key is released on every return from here on.
  // 4. Main graph only: the ids recorded under the idempotency key, else under the content key, are
  //    returned when found, without ingesting again. With a job queue, the stored chunks among
  //    them that the queue has never held a job for (an earlier run stopped, or its enqueue
  //    failed, after the commit) first get their jobs as in step 8, with this request's extraction
  //    model (Storage when the flush fails). Otherwise nothing is written and no job is enqueued.
  // 5. Prepares the document (its errors), stamps "content_hash" (the content key),
  //    "embedding_model_id", "tenant" (with a tenant) and "idempotency_key" (the scoped key, when
  //    there is one), applies governance (Governance) and the content policy (Policy), chunks the
  //    policy's output and embeds each chunk; chunk i becomes the node chunk_node_id(content key, i).
  //    TooLarge, before any chunk is built, when the chunk count times the bytes of the metadata's
  //    keys and values passes the log frame size limit (WalFrame::kMaxPayload), on either path.
  // 6. Session (`session_id` given): writes each node into the session at once, owner-checked when
  //    `owner` is given; Storage when a write is refused (earlier chunks stay), then returns.
  // 7. Main graph: commits all nodes and the records (content key, ids) and (idempotency key, ids)
  //    in one batch; records whose key is already held are dropped by the commit. Storage on
  //    failure, no jobs.
  // 8. With a job queue: flushes the repository (Storage on failure; the nodes stay committed, no
  //    job is enqueued), reads the current snapshot id and enqueues ExtractEntities for each new node
  //    in chunk order with the chunk's text, the extraction model (the request's, else the default)
  //    and that snapshot id, all in one batch (enqueue_many). A job the queue refuses is logged as a
  //    warning naming its node and skipped.
  // Returns the node ids in chunk order (empty for an empty text).
  [[nodiscard]] std::expected<NodeIds, IngestionError> ingest_document(
      core::model::IngestionRequest request, std::optional<std::string> tenant, std::optional<std::string> session_id,
      std::optional<storage::session::SessionOwner> owner) const;

  // --- Supporting operations ---

  // The request's embedding model id, else its model id, else "embedding-default-v1".
  std::string embedding_model_for(const core::model::IngestionRequest& request) const;

  // Hands `event` to the audit sink; success at once without one. A sink failure is counted by the
  // audit failure recorder (which logs it) and returned as AuditSink with the audit error's text.
  [[nodiscard]] std::expected<void, IngestionError> record_audit(core::audit::AuditEvent event) const;

  // --- Diagnostics ---

  const core::audit::AuditFailureRecorder& audit_failures() const noexcept { return *audit_failures_; }
  const InFlightSet& in_flight() const noexcept { return *in_flight_; }
  const std::string& default_extraction_model_id() const noexcept { return default_extraction_model_id_; }
  // The embedding model of a request that names none: "embedding-default-v1".
  const std::string& default_embedding_model_id() const noexcept { return default_embedding_model_id_; }

 private:
  explicit IngestionProcessor(std::shared_ptr<storage::repo::Repository> repository);

  // Immutable once the processor is shared.
  std::string default_embedding_model_id_;
  std::string default_extraction_model_id_;
  std::shared_ptr<storage::repo::Repository> repository_;
  std::unique_ptr<const chunker::Chunker> chunker_;
  std::unique_ptr<const embedding::Embedder> embedder_;
  std::unique_ptr<const ContentPolicy> content_policy_;
  std::shared_ptr<jobs::JobQueue> job_queue_;                                // null: no jobs
  std::shared_ptr<core::audit::AuditSink> audit_sink_;                      // null: events dropped
  std::shared_ptr<const core::governance::GovernancePolicyStore> governance_;  // never set: null
  bool audit_fail_open_ = false;                                             // never set

  // Thread-safe, shared with the guards and diagnostics.
  std::shared_ptr<InFlightSet> in_flight_;
  std::shared_ptr<core::audit::AuditFailureRecorder> audit_failures_;
};

}  // namespace ingestion::processor
