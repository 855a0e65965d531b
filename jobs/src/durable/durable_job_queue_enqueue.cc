/*
 * Puts jobs into the durable queue: each job is encoded as an Enqueue record, the encoded batch
 * goes to the log in one append, and only then do the jobs enter the pending state and get
 * announced to the worker. Announcing never blocks: a full channel hands the job to a delivery
 * task on the queue's strand, and a closed one only logs, leaving the job pending in the log.
 * DurableQueueHandle exposes the queue through the JobQueue interface, turning its errors opaque.
 */
#include <span>
#include <utility>

#include "core/log/log.h"
#include "delivery_strand.h"
#include "jobs/durable/durable_job_queue.h"

namespace jobs::durable {

namespace {

constexpr std::string_view kTarget = "jobs::durable";

// Success passes through; a queue error becomes an OpaqueError that keeps its causes.
std::expected<void, core::error::OpaqueError> opaque(std::expected<void, JobQueueError> done) {
  if (!done) return std::unexpected(core::error::OpaqueError::from(done.error(), causes(done.error())));
  return {};
}

// Forwards each call to the shared queue and only converts errors, so outcomes match the queue's,
// one per job and in order.
class DurableQueueHandle final : public JobQueue {
 public:
  explicit DurableQueueHandle(std::shared_ptr<DurableJobQueue> queue) : queue_(std::move(queue)) {}

  std::expected<void, core::error::OpaqueError> enqueue(Job job) override { return opaque(queue_->enqueue(std::move(job))); }

  std::vector<std::expected<void, core::error::OpaqueError>> enqueue_many(std::vector<Job> jobs) override {
    std::vector<std::expected<void, core::error::OpaqueError>> out;
    out.reserve(jobs.size());
    for (auto& done : queue_->enqueue_many(std::move(jobs))) out.push_back(opaque(std::move(done)));
    return out;
  }

  std::vector<std::uint64_t> nodes_without_jobs(std::span<const std::uint64_t> node_ids) const override {
    return queue_->nodes_without_jobs(node_ids);
  }

 private:
  std::shared_ptr<DurableJobQueue> queue_;
};

}  // namespace

// A batch of one; enqueue_many returns one outcome per job, so front() exists.
std::expected<void, JobQueueError> DurableJobQueue::enqueue(Job job) {
  std::vector<Job> one;
  one.push_back(std::move(job));
  return std::move(enqueue_many(std::move(one)).front());
}

// Example: for jobs A, B, C where B fails to encode, ids n..n+2 are taken, A and C are appended
// and announced, B's outcome holds its encode error and id n+1 stays unused. If the append fails,
// A and C both get that error and neither enters pending.
std::vector<std::expected<void, JobQueueError>> DurableJobQueue::enqueue_many(std::vector<Job> jobs) {
  std::vector<std::expected<void, JobQueueError>> outcomes(jobs.size());
  if (jobs.empty()) return outcomes;
  // Taken even when a later step fails: a failed enqueue leaves a gap in the ids.
  const std::uint64_t first_id = next_id_.fetch_add(jobs.size());
  // Every job of one call shares this enqueue time and starts at attempt 0.
  const std::int64_t at = now_ms();
  std::vector<JobEnvelope> envelopes;
  std::vector<std::size_t> positions;  // in `jobs`, of the envelopes
  std::vector<std::string> payloads;
  envelopes.reserve(jobs.size());
  positions.reserve(jobs.size());
  payloads.reserve(jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    JobWalRecord record{kJobWalSchemaVersion,
                        JobWalOp{JobWalOp::Enqueue{JobEnvelope{first_id + i, 0, at, std::move(jobs[i])}}}};
    auto payload = encode_wal_record(record);
    // An encode failure drops only this job; the rest still go on.
    if (!payload) {
      outcomes[i] = std::unexpected(std::move(payload.error()));
      continue;
    }
    payloads.push_back(std::move(*payload));
    // Taken back from the record, which now owns the job.
    envelopes.push_back(std::move(std::get<JobWalOp::Enqueue>(record.op.kind).envelope));
    positions.push_back(i);
  }
  if (payloads.empty()) return outcomes;
  // One append for all encoded jobs: it succeeds or fails as a whole.
  if (auto appended = append_payloads(payloads); !appended) {
    for (const std::size_t i : positions) outcomes[i] = std::unexpected(appended.error());
    return outcomes;
  }
  // Logged before pending, pending before announced: the worker never sees a job the log lacks.
  {
    // The append has released wal_mu_, so the two locks are never held together here.
    std::lock_guard lock(state_mu_);
    for (const JobEnvelope& envelope : envelopes) {
      state_.pending.insert_or_assign(envelope.id, envelope);
      state_.job_nodes.insert(node_of(envelope.job));
    }
    state_.stats.enqueued += envelopes.size();
    state_.stats.pending_count = state_.pending.size();
  }
  // Outside the state lock, since announce may log and post work.
  for (JobEnvelope& envelope : envelopes) announce(std::move(envelope));
  return outcomes;
}

// The given ids absent from job_nodes, in input order, duplicates kept.
std::vector<std::uint64_t> DurableJobQueue::nodes_without_jobs(std::span<const std::uint64_t> node_ids) const {
  std::vector<std::uint64_t> out;
  std::lock_guard lock(state_mu_);
  for (const std::uint64_t node : node_ids) {
    if (!state_.job_nodes.contains(node)) out.push_back(node);
  }
  return out;
}

void DurableJobQueue::announce(JobEnvelope envelope) {
  const std::uint64_t id = envelope.id;
  // A copy, so a deferred task can own its own sender.
  AnnounceSender tx = announce_tx_;
  auto sent = tx.try_send(std::move(envelope));
  if (sent) return;
  switch (sent.error().code) {
    // try_send returns the envelope in its error, so the deferred task delivers the same job;
    // tasks on the strand run one at a time.
    case core::concurrency::ChannelErrc::Full:
      core::log::warn(kTarget, "announcement channel full; deferring delivery until the worker drains",
                      {{"job_id", id}});
      // Detached: the task ends once it has delivered the job or the worker is gone.
      strand_->post([tx = std::move(tx), envelope = std::move(sent.error().value)]() mutable {
        deliver_or_warn(std::move(tx), std::move(envelope),
                        "deferred job could not be delivered (worker gone); it remains pending and will be "
                        "recovered on reopen: ");
      });
      return;
    // Nothing is sent; the job stays pending here and in the log.
    case core::concurrency::ChannelErrc::Closed:
    case core::concurrency::ChannelErrc::Stopped:  // only a send watching a stop signal gives it
      core::log::warn(kTarget,
                      "announcement channel closed (no worker); job remains pending and will be recovered on "
                      "reopen",
                      {{"job_id", id}});
      return;
  }
}

std::expected<void, JobQueueError> DurableJobQueue::append_record(const JobWalRecord& record) {
  auto payload = encode_wal_record(record);
  if (!payload) return std::unexpected(std::move(payload.error()));
  return append_payload(*payload);
}

// wal_mu_ orders appends; fail reaches this while holding state_mu_.
std::expected<void, JobQueueError> DurableJobQueue::append_payload(const std::string& payload) {
  std::lock_guard lock(wal_mu_);
  // The log syncs every append before it returns.
  auto appended = wal_.append(std::as_bytes(std::span(payload)));
  if (!appended) return std::unexpected(JobQueueError::from_wal(std::move(appended.error())));
  return {};
}

// The frames only view the payload strings, which outlive the call.
std::expected<void, JobQueueError> DurableJobQueue::append_payloads(const std::vector<std::string>& payloads) {
  std::vector<std::span<const std::byte>> frames;
  frames.reserve(payloads.size());
  for (const std::string& payload : payloads) frames.push_back(std::as_bytes(std::span(payload)));
  std::lock_guard lock(wal_mu_);
  // The log syncs once, after the batch's last frame.
  auto appended = wal_.append_batch(frames);
  if (!appended) return std::unexpected(JobQueueError::from_wal(std::move(appended.error())));
  return {};
}

std::shared_ptr<JobQueue> as_job_queue(std::shared_ptr<DurableJobQueue> queue) {
  return std::make_shared<DurableQueueHandle>(std::move(queue));
}

}  // namespace jobs::durable
