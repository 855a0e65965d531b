#include <span>
#include <utility>

#include "core/log/log.h"
#include "delivery_strand.h"
#include "jobs/durable/durable_job_queue.h"

namespace jobs::durable {

namespace {

constexpr std::string_view kTarget = "jobs::durable";

std::expected<void, core::error::OpaqueError> opaque(std::expected<void, JobQueueError> done) {
  if (!done) return std::unexpected(core::error::OpaqueError::from(done.error(), causes(done.error())));
  return {};
}

class DurableQueueHandle final : public JobQueue {
 public:
  explicit DurableQueueHandle(std::shared_ptr<DurableJobQueue> queue) : queue_(std::move(queue)) {}

  std::expected<void, core::error::OpaqueError> enqueue(Job job) override { return opaque(queue_->enqueue(std::move(job))); }

  std::vector<std::uint64_t> nodes_without_jobs(std::span<const std::uint64_t> node_ids) const override {
    return queue_->nodes_without_jobs(node_ids);
  }

 private:
  std::shared_ptr<DurableJobQueue> queue_;
};

}  // namespace

std::expected<void, JobQueueError> DurableJobQueue::enqueue(Job job) {
  // Taken even when a later step fails: a failed enqueue leaves a gap in the ids.
  const std::uint64_t id = next_id_.fetch_add(1);
  JobWalRecord record{kJobWalSchemaVersion, JobWalOp{JobWalOp::Enqueue{JobEnvelope{id, 0, now_ms(), std::move(job)}}}};
  auto payload = encode_wal_record(record);
  if (!payload) return std::unexpected(std::move(payload.error()));
  if (auto appended = append_payload(*payload); !appended) return appended;
  // Logged before pending, pending before announced: the worker never sees a job the log lacks.
  JobEnvelope& envelope = std::get<JobWalOp::Enqueue>(record.op.kind).envelope;
  {
    std::lock_guard lock(state_mu_);
    state_.pending.insert_or_assign(id, envelope);
    state_.job_nodes.insert(node_of(envelope.job));
    ++state_.stats.enqueued;
    state_.stats.pending_count = state_.pending.size();
  }
  announce(std::move(envelope));
  return {};
}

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
  AnnounceSender tx = announce_tx_;
  auto sent = tx.try_send(std::move(envelope));
  if (sent) return;
  switch (sent.error().code) {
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

std::expected<void, JobQueueError> DurableJobQueue::append_payload(const std::string& payload) {
  std::lock_guard lock(wal_mu_);
  // The log syncs every append before it returns.
  auto appended = wal_.append(std::as_bytes(std::span(payload)));
  if (!appended) return std::unexpected(JobQueueError::from_wal(std::move(appended.error())));
  return {};
}

std::shared_ptr<JobQueue> as_job_queue(std::shared_ptr<DurableJobQueue> queue) {
  return std::make_shared<DurableQueueHandle>(std::move(queue));
}

}  // namespace jobs::durable
