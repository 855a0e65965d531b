#include "job_log_replay.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <utility>
#include <variant>

#include "core/concurrency/join_handle.h"
#include "core/concurrency/shared_items.h"
#include "core/log/fatal.h"
#include "core/log/log.h"

namespace jobs::durable {

namespace {

constexpr std::string_view kTarget = "jobs::durable";
constexpr std::uint32_t kOldestReadableVersion = 1;
// Records a thread takes from a batch at a time.
constexpr std::size_t kRecordsPerTake = 16;
// A helper is worth starting for this many records of a batch.
constexpr std::size_t kRecordsPerHelper = 256;
// Helpers started per batch; the caller decodes too.
constexpr std::size_t kMaxHelpers = 7;

}  // namespace

// One batch of payloads and their records, shared by the caller and the helper tasks, which take
// records kRecordsPerTake at a time. Once every record is decoded the caller empties the vectors,
// while a helper the pool runs late may still come for work: it then finds nothing left to take.
struct JobLogReplay::Batch {
  Batch(std::vector<std::vector<std::byte>> taken, std::vector<storage::wal::FrameAt> where)
      : payloads(std::move(taken)),
        frames(std::move(where)),
        decoded(payloads.size()),
        no_memory(payloads.size()),
        items(payloads.size(), kRecordsPerTake) {}

  std::vector<std::vector<std::byte>> payloads;
  std::vector<storage::wal::FrameAt> frames;
  std::vector<std::optional<JobWalRecord>> decoded;
  // Whether memory ran out while decoding the record: it is missing although it may decode.
  std::vector<char> no_memory;
  core::concurrency::SharedItems items;

  // Decodes records until none is left to take. Never waits.
  void work() noexcept {
    items.take([this](std::size_t i) {
      try {
        decoded[i] = decode_wal_record(payloads[i]);
      } catch (const std::bad_alloc&) {
        no_memory[i] = 1;
      }
    });
  }
};

void JobLogReplay::DistinctIds::add(std::uint64_t id) {
  if (!ids_.empty() && id < ids_.back()) ascending_ = false;
  ids_.push_back(id);
}

std::uint64_t JobLogReplay::DistinctIds::count() {
  if (!ascending_) std::sort(ids_.begin(), ids_.end());
  ascending_ = true;
  if (ids_.empty()) return 0;
  std::uint64_t distinct = 1;
  for (std::size_t i = 1; i < ids_.size(); ++i) distinct += ids_[i] != ids_[i - 1] ? 1 : 0;
  return distinct;
}

JobLogReplay::JobLogReplay(std::size_t dead_letter_capacity, std::filesystem::path log_path)
    : dead_letter_capacity_(dead_letter_capacity), log_path_(std::move(log_path)) {
  gathering_.reserve(kBatchRecords);
  gathering_frames_.reserve(kBatchRecords);
}

// A batch still in decoding is left to its helpers, which hold it until they are done.
JobLogReplay::~JobLogReplay() = default;

void JobLogReplay::add(const storage::wal::FrameAt& frame, std::vector<std::byte> payload) {
  if (stopped()) return;
  try {
    gathering_.push_back(std::move(payload));
    gathering_frames_.push_back(frame);
    if (gathering_.size() < kBatchRecords) return;
    // Applying keeps the log's order, so it stays on this thread; the helpers decode the batch
    // started here while this thread gathers the next one.
    apply_decoded();
    start_decoding();
  } catch (const std::bad_alloc&) {
    stop_short_of_memory(frame);
  }
}

std::expected<RebuiltQueue, JobQueueError> JobLogReplay::finish() {
  const std::optional<storage::wal::FrameAt> last =
      gathering_frames_.empty() ? std::nullopt : std::optional(gathering_frames_.back());
  try {
    apply_decoded();
    start_decoding();
    apply_decoded();
  } catch (const std::bad_alloc&) {
    if (last) stop_short_of_memory(*last);
  }
  if (short_of_memory_) {
    // The log is sound: a start with more memory replays it.
    core::log::error_plain(kTarget, "not enough memory to replay a job record",
                           {{"path", log_path_.native()},
                            {"offset", short_of_memory_->offset},
                            {"lsn", short_of_memory_->stamp.lsn},
                            {"errno", std::uint64_t{ENOMEM}}});
    return std::unexpected(JobQueueError::from_wal(storage::wal::WalError::out_of_memory()));
  }
  if (corrupt_) {
    // Cutting the file at the frame's offset keeps every frame before it.
    core::log::error(kTarget, "log frame does not decode as a job record",
                     {{"path", log_path_.string()}, {"offset", corrupt_->offset}, {"lsn", corrupt_->stamp.lsn}});
    return std::unexpected(JobQueueError::from_wal(storage::wal::WalError{storage::wal::WalErrc::CorruptEntry, {}, {}}));
  }
  if (unsupported_version_) {
    return std::unexpected(JobQueueError::schema_version(kJobWalSchemaVersion, *unsupported_version_));
  }

  RebuiltQueue out;
  out.state = std::move(state_);
  DurableQueueStats& stats = out.state.stats;
  stats.enqueued = enqueued_.count();
  stats.completed = completed_.count();
  stats.retried = enqueue_records_ > stats.enqueued ? enqueue_records_ - stats.enqueued : 0;
  stats.dead_lettered = dead_lettered_.count();
  stats.pending_count = out.state.pending.size();
  // Ids of Complete and DeadLetter records do not count: only an Enqueue hands out an id.
  out.next_id = largest_id_ + 1;
  return out;
}

void JobLogReplay::stop_short_of_memory(const storage::wal::FrameAt& frame) noexcept {
  if (stopped()) return;
  short_of_memory_ = frame;
  gathering_.clear();
  gathering_frames_.clear();
  decoding_.reset();
}

void JobLogReplay::start_decoding() {
  if (gathering_.empty() || stopped()) return;
  auto batch = std::make_shared<Batch>(std::move(gathering_), std::move(gathering_frames_));
  gathering_.clear();
  gathering_.reserve(kBatchRecords);
  gathering_frames_.clear();
  gathering_frames_.reserve(kBatchRecords);
  const std::size_t helpers = std::min(kMaxHelpers, batch->payloads.size() / kRecordsPerHelper);
  // Each helper holds the batch, so a helper the pool runs late finds it whole, with nothing left
  // to take. Its handle is dropped: nobody joins it.
  for (std::size_t h = 0; h < helpers; ++h) {
    (void)core::concurrency::spawn(core::concurrency::shared_pool(), [batch] { batch->work(); });
  }
  decoding_ = std::move(batch);
}

void JobLogReplay::apply_decoded() {
  if (!decoding_) return;
  const std::shared_ptr<Batch> batch = std::move(decoding_);
  batch->work();
  batch->items.wait_all();
  // The payloads are freed here, where they were allocated: a free on another thread waits for
  // the lock of this thread's heap arena, which this thread takes for every payload it reads.
  batch->payloads.clear();
  for (std::size_t i = 0; i < batch->decoded.size(); ++i) {
    if (batch->no_memory[i] != 0) return stop_short_of_memory(batch->frames[i]);
    std::optional<JobWalRecord>& record = batch->decoded[i];
    if (!record) {
      corrupt_ = batch->frames[i];
      gathering_.clear();
      gathering_frames_.clear();
      return;
    }
    // After a record of another version nothing is applied; the batches are still decoded, since
    // a payload that does not decode fails the replay first.
    if (unsupported_version_) continue;
    try {
      apply(*record);
    } catch (const std::bad_alloc&) {
      return stop_short_of_memory(batch->frames[i]);
    }
  }
}

void JobLogReplay::apply(JobWalRecord& record) {
  if (record.v < kOldestReadableVersion || record.v > kJobWalSchemaVersion) {
    unsupported_version_ = record.v;
    return;
  }
  if (auto* op = std::get_if<JobWalOp::Enqueue>(&record.op.kind)) {
    // The last Enqueue of an id wins: that is how a retry's raised attempt comes back.
    const std::uint64_t id = op->envelope.id;
    enqueued_.add(id);
    largest_id_ = std::max(largest_id_, id);
    ++enqueue_records_;
    state_.job_nodes.insert(node_of(op->envelope.job));
    // Ids mostly rise through the log, so a new one mostly goes at the end.
    state_.pending.insert_or_assign(state_.pending.end(), id, std::move(op->envelope));
  } else if (auto* op = std::get_if<JobWalOp::Complete>(&record.op.kind)) {
    state_.pending.erase(op->id);
    completed_.add(op->id);
  } else if (auto* op = std::get_if<JobWalOp::DeadLetter>(&record.op.kind)) {
    state_.pending.erase(op->id);
    dead_lettered_.add(op->id);
    state_.job_nodes.insert(node_of(op->envelope.job));
    const std::int64_t at =
        op->dead_lettered_at_ms == kDeadLetteredAtNotGiven ? op->envelope.enqueued_at_ms : op->dead_lettered_at_ms;
    const std::uint32_t attempts = op->envelope.attempt;
    push_dead_letter(state_.dead_letters,
                     DeadLetterEntry{op->id, std::move(op->reason), std::move(op->envelope), attempts, at},
                     dead_letter_capacity_);
  }
}

}  // namespace jobs::durable
