#include <limits>
#include <optional>
#include <utility>

#include "core/log/log.h"
#include "delivery_strand.h"
#include "jobs/durable/durable_job_queue.h"

namespace jobs::durable {

namespace {

constexpr std::string_view kTarget = "jobs::durable";

}  // namespace

std::expected<void, JobQueueError> DurableJobQueue::complete(std::uint64_t id) {
  // On disk before the state changes; the state lock is not held during the append.
  if (auto appended = append_record(JobWalRecord{kJobWalSchemaVersion, JobWalOp{JobWalOp::Complete{id}}});
      !appended) {
    return appended;
  }
  std::lock_guard lock(state_mu_);
  if (state_.pending.erase(id) == 0) {
    core::log::debug(kTarget, "complete: job not pending, no-op", {{"job_id", id}});
    return {};
  }
  ++state_.stats.completed;
  state_.stats.pending_count = state_.pending.size();
  return {};
}

std::expected<void, JobQueueError> DurableJobQueue::fail(std::uint64_t id, std::string reason) {
  std::optional<JobEnvelope> retry;
  {
    // Held across the append, so that the decision and the state change are one step for every
    // other reader and writer of the state. Lock order: state_mu_, then wal_mu_ inside the append.
    std::lock_guard lock(state_mu_);
    const auto it = state_.pending.find(id);
    if (it == state_.pending.end()) {
      core::log::debug(kTarget, "fail: job not pending, no-op", {{"job_id", id}});
      return {};
    }
    JobEnvelope raised = it->second;
    // Saturating: an attempt count read back at the 32-bit limit must not wrap to 0 and retry forever.
    if (raised.attempt < std::numeric_limits<std::uint32_t>::max()) ++raised.attempt;
    if (raised.attempt >= config_.max_attempts) {
      const std::int64_t now = now_ms();
      auto appended = append_record(JobWalRecord{kJobWalSchemaVersion, JobWalOp{JobWalOp::DeadLetter{id, reason, raised, now}}});
      if (!appended) return appended;
      // The job will not run again: say which one, and why, where an operator looks.
      core::log::error(kTarget, "job dead-lettered after its last attempt",
                       {{"job_id", id}, {"node_id", node_of(raised.job)}, {"attempts", raised.attempt}, {"reason", reason}});
      state_.pending.erase(it);
      const std::uint32_t attempts = raised.attempt;
      push_dead_letter(state_.dead_letters, DeadLetterEntry{id, std::move(reason), std::move(raised), attempts, now},
                       config_.dead_letter_capacity);
      ++state_.stats.dead_lettered;
      state_.stats.pending_count = state_.pending.size();
      return {};
    }
    // The reason is not recorded on a retry.
    auto appended = append_record(JobWalRecord{kJobWalSchemaVersion, JobWalOp{JobWalOp::Enqueue{raised}}});
    if (!appended) return appended;
    it->second = raised;
    ++state_.stats.retried;
    retry = std::move(raised);
  }
  schedule_retry(std::move(*retry));
  return {};
}

void DurableJobQueue::schedule_retry(JobEnvelope envelope) {
  const SecondsNanos delay = retry_delay(config_.retry_backoff, envelope.attempt);
  timer_->start(delay, [tx = announce_tx_, envelope = std::move(envelope)]() mutable {
    // Once the back-off is over the retried job waits for room in the channel like any other.
    deliver_or_warn(std::move(tx), std::move(envelope),
                    "retry resend could not be delivered (worker gone); the job remains pending and will be "
                    "recovered on reopen: ");
  });
}

}  // namespace jobs::durable
