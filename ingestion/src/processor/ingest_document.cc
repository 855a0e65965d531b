#include <utility>

#include "core/log/log.h"
#include "ingestion/processor/governance_steps.h"
#include "ingestion/processor/ingest_keys.h"
#include "ingestion/processor/ingestion_processor.h"
#include "ingestion/processor/prepare_document.h"
#include "storage/wal/wal_frame.h"

namespace ingestion::processor {

namespace {

constexpr std::string_view kTarget = "ingestion::processor";

IngestionError storage_error(const storage::repo::RepositoryError& e) {
  return IngestionError{IngestionErrc::Storage, storage::repo::message(e)};
}

// A chunk committed to the main graph that is owed an extraction job.
struct PendingJob {
  std::uint64_t node_id;
  std::string content;
};

// The jobs still owed to the stored chunks `ids` of an earlier ingest: one for each chunk the queue
// has never held a job for. Only a process that stopped between an ingest's commit and its jobs,
// or an enqueue that failed, leaves such chunks; without this a retry would find the ids and
// extraction would never happen. A chunk no longer in the graph has nothing to extract.
std::vector<PendingJob> jobs_owed_to(const storage::repo::Repository& repository, const jobs::JobQueue& queue,
                                     const NodeIds& ids) {
  std::vector<PendingJob> owed;
  for (const std::uint64_t id : queue.nodes_without_jobs(ids)) {
    auto node = repository.get_node(id);
    if (node) owed.push_back(PendingJob{id, std::move(node->text)});
  }
  return owed;
}

// Makes the log durable, so that the jobs name a durable log position that holds their nodes, and
// enqueues one extraction job per chunk as one batch, in chunk order. A job the queue refuses is
// logged as a warning naming its node; the ingest goes on. Error: Storage when the flush fails
// (no job is enqueued).
std::expected<void, IngestionError> enqueue_extraction_jobs(storage::repo::Repository& repository,
                                                            jobs::JobQueue& queue, std::vector<PendingJob> owed,
                                                            const std::string& extraction_model) {
  if (auto flushed = repository.flush(); !flushed) return std::unexpected(storage_error(flushed.error()));
  const std::string snapshot_id = repository.current_snapshot_id();
  std::vector<jobs::durable::Job> batch;
  batch.reserve(owed.size());
  for (PendingJob& job : owed) {
    batch.push_back(jobs::durable::Job{jobs::durable::ExtractEntities{
        .node_id = job.node_id, .content = std::move(job.content), .model_id = extraction_model,
        .snapshot_id = snapshot_id}});
  }
  auto outcomes = queue.enqueue_many(std::move(batch));
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (!outcomes[i]) {
      core::log::swallow(kTarget, "Failed to enqueue job for node", message(outcomes[i].error()),
                         {{"node_id", owed[i].node_id}});
    }
  }
  return {};
}

// Whether the chunks of `text` would carry more copies of `metadata` than one log frame can hold.
// Every chunk copies the keys and values, and the commit puts all chunks into one frame. A chunk
// holds at least one character, so while the text's bytes stay under the limit the chunks need not
// be counted.
bool metadata_exceeds_frame(const chunker::Chunker& chunker, std::string_view text,
                            const core::model::StringMap& metadata) {
  std::uint64_t bytes = 0;
  for (const auto& [key, value] : metadata) bytes += key.size() + value.size();
  if (bytes == 0) return false;
  const std::uint64_t most_chunks = storage::wal::WalFrame::kMaxPayload / bytes;
  return text.size() > most_chunks && chunker.count(text) > most_chunks;
}

}  // namespace

std::expected<NodeIds, IngestionError> IngestionProcessor::ingest_document(
    core::model::IngestionRequest request, std::optional<std::string> tenant, std::optional<std::string> session_id,
    std::optional<storage::session::SessionOwner> owner) const {
  const std::optional<std::string_view> scope =
      tenant ? std::optional<std::string_view>(*tenant) : std::optional<std::string_view>();
  // A text the log cannot hold would be refused by every later open: nothing starts before this.
  if (auto ok = check_request_texts(request, scope); !ok) return std::unexpected(ok.error());
  if (auto ok = precheck_residency(governance_, scope, request.metadata()); !ok) return std::unexpected(ok.error());

  const std::string content_key = tenant_scoped_key(scope, "content", request.content_hash());
  std::optional<std::string> idempotency_key;
  if (request.idempotency_key()) idempotency_key = tenant_scoped_key(scope, "key", *request.idempotency_key());

  std::optional<IdempotencyGuard> guard = IdempotencyGuard::acquire(in_flight_, idempotency_key.value_or(content_key));
  if (!guard) {
    return std::unexpected(
        IngestionError{IngestionErrc::IdempotencyConflict, idempotency_key.value_or(content_key)});
  }

  const std::string extraction_model = request.extraction_model_id().value_or(default_extraction_model_id_);
  // The lookups run after the in-flight test, so an ingest of the same key that finished meanwhile
  // is found here rather than committed twice. They are not atomic with the commit: an ingest of
  // the same content under another idempotency key may still commit the same nodes in between.
  if (!session_id) {
    std::optional<NodeIds> found;
    if (idempotency_key) found = repository_->lookup_idempotency(*idempotency_key);
    if (!found) found = repository_->lookup_idempotency(content_key);
    if (found) {
      if (!job_queue_) return std::move(*found);
      std::vector<PendingJob> owed = jobs_owed_to(*repository_, *job_queue_, *found);
      if (owed.empty()) return std::move(*found);
      if (auto enqueued = enqueue_extraction_jobs(*repository_, *job_queue_, std::move(owed), extraction_model);
          !enqueued) {
        return std::unexpected(std::move(enqueued.error()));
      }
      return std::move(*found);
    }
  }

  const std::string embedding_model = embedding_model_for(request);

  auto document = prepare_document(std::move(request));
  if (!document) return std::unexpected(std::move(document.error()));
  core::model::StringMap& metadata = document->metadata;
  metadata.insert_or_assign("content_hash", content_key);
  metadata.insert_or_assign("embedding_model_id", embedding_model);
  if (tenant) metadata.insert_or_assign("tenant", *tenant);
  if (idempotency_key) metadata.insert_or_assign("idempotency_key", *idempotency_key);
  if (auto ok = apply_governance(governance_, scope, metadata); !ok) return std::unexpected(ok.error());

  auto text = content_policy_->apply(document->content);
  if (!text) return std::unexpected(IngestionError{IngestionErrc::Policy, message(text.error())});
  // Refused before any copy is made: the copies alone would pass the frame size limit, and would
  // take several times that in memory before the commit found out.
  if (metadata_exceeds_frame(*chunker_, *text, metadata)) return std::unexpected(IngestionError{IngestionErrc::TooLarge, {}});
  std::vector<chunker::Chunk> chunks = chunker_->chunk(*text, std::move(metadata));

  NodeIds ids;
  ids.reserve(chunks.size());
  std::vector<storage::graph::GraphMutation> puts;
  std::vector<PendingJob> owed_jobs;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    chunker::Chunk& chunk = chunks[i];
    core::model::Node node{.id = chunk_node_id(content_key, i),
                           .embedding = embedder_->embed(chunk.text, embedding_model),
                           .text = std::move(chunk.text),
                           .properties = std::move(chunk.metadata)};
    ids.push_back(node.id);
    if (session_id) {
      if (owner) {
        auto put = repository_->session_put_node_as(*session_id, *owner, std::move(node));
        if (!put) return std::unexpected(storage_error(put.error()));
      } else {
        repository_->session_put_node(*session_id, std::move(node));
      }
      continue;
    }
    // Without a queue nobody reads the job texts, so they are not copied.
    if (job_queue_) owed_jobs.push_back(PendingJob{node.id, node.text});
    puts.push_back(storage::graph::GraphMutation{storage::wal::PutNode{std::move(node)}});
  }
  if (session_id) return ids;

  std::vector<storage::repo::transaction::IdempotencyRecord> records;
  records.push_back({content_key, ids});
  if (idempotency_key) records.push_back({*idempotency_key, ids});
  if (auto committed = repository_->commit(puts, records); !committed) {
    return std::unexpected(storage_error(committed.error()));
  }
  if (!job_queue_) return ids;
  if (auto enqueued = enqueue_extraction_jobs(*repository_, *job_queue_, std::move(owed_jobs), extraction_model);
      !enqueued) {
    return std::unexpected(std::move(enqueued.error()));
  }
  return ids;
}

}  // namespace ingestion::processor
