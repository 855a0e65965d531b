#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/concurrency/channel.h"
#include "jobs/durable/durable_queue_state.h"
#include "jobs/durable/job.h"
#include "jobs/durable/job_queue_config.h"
#include "jobs/durable/job_queue_error.h"
#include "jobs/durable/job_wal_record.h"
#include "jobs/durable/retry.h"
#include "jobs/job_queue.h"
#include "storage/wal/wal.h"

namespace jobs::durable {

// The ends of the announcement channel: a bounded FIFO of job copies from the queue to the worker.
using AnnounceSender = core::concurrency::Sender<JobEnvelope>;
using AnnounceReceiver = core::concurrency::Receiver<JobEnvelope>;

class DurableJobQueue;
class DeliveryStrand;
struct RebuiltQueue;

// What open returns: the queue, to be shared, and the receiving end of its announcement channel,
// which belongs to the worker. Dropping the receiver closes the channel: later announcements leave
// their jobs pending until the next open.
struct OpenedQueue {
  std::shared_ptr<DurableJobQueue> queue;
  AnnounceReceiver announce_rx;
};

// The persistent queue of extraction jobs. Every change is first appended to its own log,
// "jobs.wal", and synced; open rebuilds the queue from that log and hands every job that was
// neither completed nor dead-lettered to the worker again. A job can therefore run more than once.
//
// Thread-safe: ingestion threads enqueue while the worker completes and fails jobs. Two locks:
// `state_mu_` (pending jobs, dead letters, counters) and `wal_mu_` (the log, one append with its
// sync at a time). Lock order: state_mu_ before wal_mu_; only fail holds both.
//
// Jobs reach the worker through the announcement channel. A job that finds the channel full is
// handed on by a task of its own, which waits for room; a retry is handed on by a task started when
// its back-off ends. These tasks run one at a time on the queue's own strand of the shared pool (so
// together they hold at most one pool thread, and a stalled worker holds up no other queue's jobs),
// hold a channel sender but never the queue, and end as soon as the worker's receiver is gone, so
// no sender waits on a channel nobody reads. At process exit they stop waiting, so the end of the
// process never waits for a worker that does not drain; their jobs stay pending in the log.
class DurableJobQueue {
 public:
  // Opens (creating it and its directory when missing) the log at `path` with every append synced,
  // reads it back and rebuilds the queue: a job's last Enqueue record decides its envelope, a
  // Complete or DeadLetter record removes it; the last `dead_letter_capacity` dead letters are kept;
  // the next id follows the largest id ever enqueued. Then announces every pending job in
  // ascending id order. Writes nothing to the log. What a crash leaves at its end (a torn last
  // frame, zeros) is cut off first (and with truncate_on_corruption, a damaged frame and all after
  // it; see storage::wal::Wal::open_with_cipher).
  // A job record is never empty, so a frame of no payload is a damaged header (EmptyFrames::Damaged).
  // Errors: Wal with Io (directory, open or read failed), CrcMismatch (a damaged frame: a bad
  // checksum or a damaged header, the flag off), CorruptEntry (a payload is not a job record;
  // logged with the file's path, the frame's offset and lsn); SchemaVersion (a record's v is not 1
  // or 2). A failed open changes nothing in the file but the cut of a torn tail.
  [[nodiscard]] static std::expected<OpenedQueue, JobQueueError> open(const std::filesystem::path& path,
                                                                       JobQueueConfig config);
  // As open, over a log opened by the caller (its options are the caller's), with retries started
  // on `timer`; deferred deliveries run on a strand of the queue's own.
  [[nodiscard]] static std::expected<OpenedQueue, JobQueueError> open_log(
      storage::wal::Wal wal, JobQueueConfig config, std::shared_ptr<RetryTimer> timer);

  DurableJobQueue(const DurableJobQueue&) = delete;
  DurableJobQueue& operator=(const DurableJobQueue&) = delete;
  ~DurableJobQueue() = default;

  // Gives the job the next id, logs it (Enqueue, attempt 0) and syncs, makes it pending and
  // announces it. Returns only once the record is on disk. A full channel or a gone worker is no
  // error (the job stays pending). Errors, after which the job is not pending and its id is used
  // up: Serialization (a text is not UTF-8; nothing written), Wal (the append failed).
  [[nodiscard]] std::expected<void, JobQueueError> enqueue(Job job);

  // Enqueues `jobs` as that many enqueues one after the other would, but with one write and one
  // sync for all: the jobs take consecutive ids in their order, their Enqueue records reach the log
  // in that order, and only then are they made pending and announced, in that order. Returns once
  // every record is on disk, one outcome per job in the order of `jobs`: Serialization for a job
  // that cannot be encoded (nothing written for it; the others go on), Wal for every other job when
  // the append fails (none of them pending). Every id is used up either way. A crash during the
  // write can leave the first records of the batch whole in the log; the next open makes those
  // jobs pending, as it does for the record of a single enqueue that failed.
  [[nodiscard]] std::vector<std::expected<void, JobQueueError>> enqueue_many(std::vector<Job> jobs);

  // The ids among `node_ids`, in their order, of the nodes for which the log holds no job at all:
  // none pending, completed or dead-lettered. A lookup in memory per id, under the state lock.
  [[nodiscard]] std::vector<std::uint64_t> nodes_without_jobs(std::span<const std::uint64_t> node_ids) const;

  // Hands a copy of `envelope` to the worker without waiting: into the channel when a slot is free;
  // when it is full, to a delivery task that waits for room (warning "announcement channel full;
  // deferring delivery until the worker drains"); when the worker is gone, nowhere (warning
  // "announcement channel closed (no worker); job remains pending and will be recovered on reopen").
  // Never fails, takes no lock.
  void announce(JobEnvelope envelope);

  // Logs that job `id` succeeded (Complete), then removes it from the pending jobs. For an id that
  // is not pending the record is still written and nothing else changes. Errors: Serialization,
  // Wal; the state is then unchanged and the job stays pending, undelivered, until the next open.
  [[nodiscard]] std::expected<void, JobQueueError> complete(std::uint64_t id);

  // Counts a failed run of job `id`. Below max_attempts the job is logged again (Enqueue with the
  // raised attempt) and offered to the worker after retry_delay; at the limit it is logged as a
  // DeadLetter with `reason` and moves to the dead letters. The record is on disk before the state
  // changes. For an id that is not pending nothing is written. Errors: Serialization, Wal; the
  // state is then unchanged (old attempt count, no retry) and the job waits for the next open.
  [[nodiscard]] std::expected<void, JobQueueError> fail(std::uint64_t id, std::string reason);

  // Copies of the state, for diagnostics and tests.
  [[nodiscard]] DurableQueueStats stats() const;
  [[nodiscard]] std::map<std::uint64_t, JobEnvelope> pending() const;
  [[nodiscard]] std::vector<DeadLetterEntry> dead_letters() const;
  // The id the next enqueue takes.
  [[nodiscard]] std::uint64_t next_id() const noexcept { return next_id_.load(); }

 private:
  DurableJobQueue(JobQueueConfig config, storage::wal::Wal wal, DurableQueueState state,
                  AnnounceSender announce_tx, std::uint64_t next_id, std::shared_ptr<RetryTimer> timer,
                  std::shared_ptr<DeliveryStrand> strand);

  // Builds the queue on the log it was rebuilt from, with deferred deliveries on `strand`, and
  // announces its pending jobs.
  [[nodiscard]] static std::expected<OpenedQueue, JobQueueError> start(
      storage::wal::Wal wal, JobQueueConfig config, RebuiltQueue rebuilt, std::shared_ptr<RetryTimer> timer,
      std::shared_ptr<DeliveryStrand> strand);

  // Encodes `record` and appends it under wal_mu_.
  [[nodiscard]] std::expected<void, JobQueueError> append_record(const JobWalRecord& record);
  [[nodiscard]] std::expected<void, JobQueueError> append_payload(const std::string& payload);
  // Appends the payloads as one batch of frames under wal_mu_.
  [[nodiscard]] std::expected<void, JobQueueError> append_payloads(const std::vector<std::string>& payloads);
  // Starts the task that offers `envelope` (attempt already raised) again after its back-off.
  void schedule_retry(JobEnvelope envelope);

  // Immutable after construction.
  const JobQueueConfig config_;
  const AnnounceSender announce_tx_;  // copied by each delivery task; sending needs a copy
  const std::shared_ptr<RetryTimer> timer_;
  const std::shared_ptr<DeliveryStrand> strand_;  // where deferred deliveries run

  std::atomic<std::uint64_t> next_id_;

  mutable std::mutex state_mu_;
  DurableQueueState state_;  // Guarded by state_mu_.

  std::mutex wal_mu_;
  storage::wal::Wal wal_;  // Guarded by wal_mu_.
};

// The queue as the ingestion processor holds it: enqueue, with the queue's error turned into an
// opaque one of the same text and causes.
[[nodiscard]] std::shared_ptr<JobQueue> as_job_queue(std::shared_ptr<DurableJobQueue> queue);

}  // namespace jobs::durable
