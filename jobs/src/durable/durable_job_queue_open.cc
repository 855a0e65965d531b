#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "delivery_strand.h"
#include "job_log_replay.h"
#include "jobs/durable/durable_job_queue.h"
#include "storage/wal/at_rest_cipher.h"

namespace jobs::durable {

namespace {

// Hands every payload of a reading of the log to `replay`, which keeps its own failures until it
// finishes, so the reading always goes on to the log's end.
storage::wal::WalFrameConsumer feeding(JobLogReplay& replay) {
  return [&replay](const storage::wal::FrameAt& frame,
                   std::vector<std::byte> payload) -> std::expected<void, storage::wal::WalError> {
    replay.add(frame, std::move(payload));
    return {};
  };
}

}  // namespace

std::expected<OpenedQueue, JobQueueError> DurableJobQueue::open(const std::filesystem::path& path,
                                                                JobQueueConfig config) {
  storage::wal::WalOptions options;
  options.sync_policy = storage::wal::SyncPolicy{storage::wal::SyncPolicy::Always{}};
  options.truncate_on_corruption = config.truncate_on_corruption;
  // A job record is never empty: an empty frame is a damaged header.
  options.empty_frames = storage::wal::EmptyFrames::Damaged;
  // The log's scan at its open hands out the frames it checks, so the log is read once. The
  // replay keeps its failures to itself until the scan ends, so that the open's own checks, and
  // its cut of a torn tail, come first and the log ends as after a plain open.
  JobLogReplay replay(config.dead_letter_capacity, path);
  auto wal = storage::wal::Wal::open_replaying(path, options, std::make_shared<storage::wal::PassThroughCipher>(),
                                               storage::wal::open_wal_file, feeding(replay));
  if (!wal) return std::unexpected(JobQueueError::from_wal(std::move(wal.error())));
  auto rebuilt = replay.finish();
  if (!rebuilt) return std::unexpected(std::move(rebuilt.error()));
  // Retries and deferred deliveries share the queue's strand.
  auto strand = std::make_shared<DeliveryStrand>();
  auto timer = strand_retry_timer(strand);
  return start(std::move(*wal), config, std::move(*rebuilt), std::move(timer), std::move(strand));
}

std::expected<OpenedQueue, JobQueueError> DurableJobQueue::open_log(storage::wal::Wal wal, JobQueueConfig config,
                                                                    std::shared_ptr<RetryTimer> timer) {
  JobLogReplay replay(config.dead_letter_capacity, wal.path());
  auto replayed = wal.replay_frames(feeding(replay));
  auto rebuilt = replay.finish();
  // A payload that does not decode lies before whatever stopped the replay.
  if (!rebuilt && rebuilt.error().code == JobQueueErrc::Wal) return std::unexpected(std::move(rebuilt.error()));
  if (!replayed) return std::unexpected(JobQueueError::from_wal(std::move(replayed.error())));
  if (!rebuilt) return std::unexpected(std::move(rebuilt.error()));
  return start(std::move(wal), config, std::move(*rebuilt), std::move(timer), std::make_shared<DeliveryStrand>());
}

std::expected<OpenedQueue, JobQueueError> DurableJobQueue::start(storage::wal::Wal wal, JobQueueConfig config,
                                                                 RebuiltQueue rebuilt, std::shared_ptr<RetryTimer> timer,
                                                                 std::shared_ptr<DeliveryStrand> strand) {
  // make_channel takes a capacity of 0 as 1.
  auto [announce_tx, announce_rx] = core::concurrency::make_channel<JobEnvelope>(config.announce_capacity);
  std::vector<JobEnvelope> to_announce;
  to_announce.reserve(rebuilt.state.pending.size());
  for (const auto& [id, envelope] : rebuilt.state.pending) to_announce.push_back(envelope);

  std::shared_ptr<DurableJobQueue> queue(new DurableJobQueue(config, std::move(wal), std::move(rebuilt.state),
                                                             std::move(announce_tx), rebuilt.next_id,
                                                             std::move(timer), std::move(strand)));
  // In ascending id order; the worker does not run yet, so jobs past the channel's capacity wait in
  // delivery tasks of their own.
  for (JobEnvelope& envelope : to_announce) queue->announce(std::move(envelope));
  return OpenedQueue{std::move(queue), std::move(announce_rx)};
}

DurableJobQueue::DurableJobQueue(JobQueueConfig config, storage::wal::Wal wal, DurableQueueState state,
                                 AnnounceSender announce_tx, std::uint64_t next_id,
                                 std::shared_ptr<RetryTimer> timer, std::shared_ptr<DeliveryStrand> strand)
    : config_(config),
      announce_tx_(std::move(announce_tx)),
      timer_(std::move(timer)),
      strand_(std::move(strand)),
      next_id_(next_id),
      state_(std::move(state)),
      wal_(std::move(wal)) {}

DurableQueueStats DurableJobQueue::stats() const {
  std::lock_guard lock(state_mu_);
  return state_.stats;
}

std::map<std::uint64_t, JobEnvelope> DurableJobQueue::pending() const {
  std::lock_guard lock(state_mu_);
  return state_.pending;
}

std::vector<DeadLetterEntry> DurableJobQueue::dead_letters() const {
  std::lock_guard lock(state_mu_);
  return {state_.dead_letters.begin(), state_.dead_letters.end()};
}

}  // namespace jobs::durable
