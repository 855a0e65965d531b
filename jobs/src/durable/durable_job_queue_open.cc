#include <algorithm>
#include <atomic>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/concurrency/join_handle.h"

#include "delivery_strand.h"
#include "jobs/durable/durable_job_queue.h"

namespace jobs::durable {

namespace {

constexpr std::uint32_t kOldestReadableVersion = 1;

// Takes the payloads of a replay in log order and decodes them a batch at a time on the shared pool,
// appending the records to `records` in log order: each record decodes alone, and decoding is most
// of the work of opening a long log. A payload that does not decode is a corrupt entry, reported
// when its batch is decoded (the records before it are appended, none after), as parse_wal_record
// reports it.
class RecordDecoder {
 public:
  static constexpr std::size_t kBatchRecords = 1024;
  static constexpr std::size_t kRecordsPerHelper = 64;
  static constexpr std::size_t kMaxHelpers = 7;

  explicit RecordDecoder(std::vector<JobWalRecord>& records) : records_(records) {}

  [[nodiscard]] std::expected<void, storage::wal::WalError> add(std::vector<std::byte> payload) {
    batch_.push_back(std::move(payload));
    if (batch_.size() < kBatchRecords) return {};
    return finish();
  }

  [[nodiscard]] std::expected<void, storage::wal::WalError> finish() {
    std::vector<std::vector<std::byte>> batch = std::move(batch_);
    batch_.clear();
    std::vector<std::optional<JobWalRecord>> decoded(batch.size());
    std::atomic<std::size_t> next{0};
    auto work = [&batch, &decoded, &next] {
      for (std::size_t i = next.fetch_add(1); i < batch.size(); i = next.fetch_add(1)) {
        decoded[i] = decode_wal_record(batch[i]);
      }
    };
    {
      // This thread decodes too, so a helper the pool never runs leaves nothing undone; joining
      // keeps `batch` and `decoded` alive until every helper has let go of them.
      std::vector<core::concurrency::JoinHandle> helpers;
      const std::size_t wanted = std::min(kMaxHelpers, batch.size() / kRecordsPerHelper);
      helpers.reserve(wanted);
      for (std::size_t h = 0; h < wanted; ++h) helpers.push_back(core::concurrency::spawn(core::concurrency::shared_pool(), work));
      work();
      for (auto& helper : helpers) (void)helper.join();
    }
    for (auto& record : decoded) {
      if (!record) return std::unexpected(storage::wal::WalError{storage::wal::WalErrc::CorruptEntry, {}, {}});
      records_.push_back(std::move(*record));
    }
    return {};
  }

 private:
  std::vector<JobWalRecord>& records_;
  std::vector<std::vector<std::byte>> batch_;
};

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
  RecordDecoder decoder(records);
  auto replayed = wal.replay([&decoder](std::uint64_t /*lsn*/, std::vector<std::byte> payload) {
    return decoder.add(std::move(payload));
  });
  // The records gathered before the replay ended come first: a corrupt one among them lies before
  // whatever stopped the replay.
  if (auto decoded = decoder.finish(); !decoded) return std::unexpected(JobQueueError::from_wal(std::move(decoded.error())));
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
