#include <unordered_set>
#include <utility>

#include "delivery_strand.h"
#include "jobs/durable/durable_job_queue.h"

namespace jobs::durable {

namespace {

constexpr std::uint32_t kOldestReadableVersion = 1;

// The queue as the records of the log leave it, read in file order.
struct Rebuilt {
  DurableQueueState state;
  std::uint64_t next_id = 1;
};

std::expected<Rebuilt, JobQueueError> rebuild(const std::vector<JobWalRecord>& records,
                                              std::size_t dead_letter_capacity) {
  Rebuilt out;
  DurableQueueState& state = out.state;
  std::unordered_set<std::uint64_t> enqueued;
  std::unordered_set<std::uint64_t> completed;
  std::unordered_set<std::uint64_t> dead_lettered;
  std::uint64_t enqueue_records = 0;
  std::uint64_t largest_id = 0;
  for (const JobWalRecord& record : records) {
    if (record.v < kOldestReadableVersion || record.v > kJobWalSchemaVersion) {
      return std::unexpected(JobQueueError::schema_version(kJobWalSchemaVersion, record.v));
    }
    if (const auto* op = std::get_if<JobWalOp::Enqueue>(&record.op.kind)) {
      // The last Enqueue of an id wins: that is how a retry's raised attempt comes back.
      const std::uint64_t id = op->envelope.id;
      enqueued.insert(id);
      largest_id = std::max(largest_id, id);
      ++enqueue_records;
      state.pending.insert_or_assign(id, op->envelope);
    } else if (const auto* op = std::get_if<JobWalOp::Complete>(&record.op.kind)) {
      state.pending.erase(op->id);
      completed.insert(op->id);
    } else if (const auto* op = std::get_if<JobWalOp::DeadLetter>(&record.op.kind)) {
      state.pending.erase(op->id);
      dead_lettered.insert(op->id);
      const std::int64_t at =
          op->dead_lettered_at_ms == kDeadLetteredAtNotGiven ? op->envelope.enqueued_at_ms : op->dead_lettered_at_ms;
      push_dead_letter(state.dead_letters,
                       DeadLetterEntry{op->id, op->reason, op->envelope, op->envelope.attempt, at},
                       dead_letter_capacity);
    }
  }
  state.stats.enqueued = enqueued.size();
  state.stats.completed = completed.size();
  state.stats.retried = enqueue_records > enqueued.size() ? enqueue_records - enqueued.size() : 0;
  state.stats.dead_lettered = dead_lettered.size();
  state.stats.pending_count = state.pending.size();
  // Ids of Complete and DeadLetter records do not count: only an Enqueue hands out an id.
  out.next_id = largest_id + 1;
  return out;
}

}  // namespace

std::expected<OpenedQueue, JobQueueError> DurableJobQueue::open(const std::filesystem::path& path,
                                                                JobQueueConfig config) {
  storage::wal::WalOptions options;
  options.sync_policy = storage::wal::SyncPolicy{storage::wal::SyncPolicy::Always{}};
  options.truncate_on_corruption = config.truncate_on_corruption;
  auto wal = storage::wal::Wal::open(path, options);
  if (!wal) return std::unexpected(JobQueueError::from_wal(std::move(wal.error())));
  // Retries and deferred deliveries share the queue's strand.
  auto strand = std::make_shared<DeliveryStrand>();
  auto timer = strand_retry_timer(strand);
  return open_on(std::move(*wal), config, std::move(timer), std::move(strand));
}

std::expected<OpenedQueue, JobQueueError> DurableJobQueue::open_log(storage::wal::Wal wal, JobQueueConfig config,
                                                                    std::shared_ptr<RetryTimer> timer) {
  return open_on(std::move(wal), config, std::move(timer), std::make_shared<DeliveryStrand>());
}

std::expected<OpenedQueue, JobQueueError> DurableJobQueue::open_on(storage::wal::Wal wal, JobQueueConfig config,
                                                                   std::shared_ptr<RetryTimer> timer,
                                                                   std::shared_ptr<DeliveryStrand> strand) {
  std::vector<JobWalRecord> records;
  auto replayed = wal.replay([&records](std::uint64_t lsn, std::vector<std::byte> payload) {
    return parse_wal_record(lsn, std::move(payload), records);
  });
  if (!replayed) return std::unexpected(JobQueueError::from_wal(std::move(replayed.error())));
  auto rebuilt = rebuild(records, config.dead_letter_capacity);
  if (!rebuilt) return std::unexpected(std::move(rebuilt.error()));
  records.clear();
  records.shrink_to_fit();

  // make_channel takes a capacity of 0 as 1.
  auto [announce_tx, announce_rx] = core::concurrency::make_channel<JobEnvelope>(config.announce_capacity);
  std::vector<JobEnvelope> to_announce;
  to_announce.reserve(rebuilt->state.pending.size());
  for (const auto& [id, envelope] : rebuilt->state.pending) to_announce.push_back(envelope);

  std::shared_ptr<DurableJobQueue> queue(new DurableJobQueue(config, std::move(wal), std::move(rebuilt->state),
                                                             std::move(announce_tx), rebuilt->next_id,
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
