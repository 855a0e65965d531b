#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "jobs/durable/durable_queue_state.h"
#include "jobs/durable/job_queue_error.h"
#include "jobs/durable/job_wal_record.h"
#include "storage/wal/wal.h"

namespace jobs::durable {

// The queue as the records of "jobs.wal" leave it.
struct RebuiltQueue {
  DurableQueueState state;
  std::uint64_t next_id = 1;  // the largest id of an Enqueue record + 1
};

// Rebuilds the queue from the payloads of one reading of "jobs.wal", taken in log order: a job's
// last Enqueue record decides its envelope, a Complete or DeadLetter record removes it, every
// DeadLetter record adds an entry to the dead letters, the node of every Enqueue and DeadLetter
// record is kept, and the counters count distinct ids.
//
// Decoding is most of the work and each record decodes alone, so a batch of payloads decodes on
// the shared pool while the caller gathers the next one; the caller then decodes whatever the
// helpers have not taken, waits only for records a helper is already decoding, and applies the
// batch in log order. A helper never waits for anything and only shares the batch it decodes, so
// the caller may itself run on a pool thread and may drop the replay at any time.
//
// Not thread-safe: one caller adds and finishes.
class JobLogReplay {
 public:
  // Payloads decoded as one batch.
  static constexpr std::size_t kBatchRecords = 4096;

  // `log_path` names the log in the error line of a payload that does not decode.
  JobLogReplay(std::size_t dead_letter_capacity, std::filesystem::path log_path);
  ~JobLogReplay();
  JobLogReplay(const JobLogReplay&) = delete;
  JobLogReplay& operator=(const JobLogReplay&) = delete;

  // Takes the payload of the log's next frame, which lies at `frame`. Never fails: a payload that
  // does not decode, or a record of a version other than 1 or 2, is kept for finish to report, so
  // that the reading of the log goes on to its end.
  void add(const storage::wal::FrameAt& frame, std::vector<std::byte> payload);

  // Decodes and applies what is left and returns the queue. Errors, in this order of precedence:
  // Wal holding Io (ENOMEM) when memory ran out while a record was gathered, decoded or applied
  // (nothing after it is looked at), after an error line "not enough memory to replay a job record"
  // naming the log's path and the frame's offset and lsn: the log is sound;
  // Wal holding CorruptEntry when a payload does not decode (nothing after it is looked at), after
  // an error line naming the log's path, the frame's offset (where a cut keeps every frame before
  // it) and its lsn;
  // SchemaVersion (expected 2, found the record's v) for the first record of another version than
  // 1 or 2 (nothing after it is applied, but later payloads are still decoded, since a corrupt one
  // among them takes precedence). Call once.
  [[nodiscard]] std::expected<RebuiltQueue, JobQueueError> finish();

 private:
  struct Batch;

  // Counts the distinct ids among those added. Kept as a list, which is sorted only at the count
  // and only when the ids did not come in ascending order, as a log's ids mostly do.
  class DistinctIds {
   public:
    void add(std::uint64_t id);
    [[nodiscard]] std::uint64_t count();

   private:
    std::vector<std::uint64_t> ids_;
    bool ascending_ = true;
  };

  // Hands the gathered payloads to the pool to decode.
  void start_decoding();
  // Finishes decoding the batch in decoding, with the pool's help, and applies it.
  void apply_decoded();
  void apply(JobWalRecord& record);
  // Whether a frame stopped the replay: nothing after it is gathered, decoded or applied.
  bool stopped() const noexcept { return corrupt_.has_value() || short_of_memory_.has_value(); }
  // Stops the replay at `frame`, which memory did not suffice for, unless it stopped before.
  void stop_short_of_memory(const storage::wal::FrameAt& frame) noexcept;

  std::size_t dead_letter_capacity_;
  std::filesystem::path log_path_;
  std::vector<std::vector<std::byte>> gathering_;
  std::vector<storage::wal::FrameAt> gathering_frames_;  // where each gathered payload lies
  std::shared_ptr<Batch> decoding_;
  // The first frame whose payload did not decode, or that memory did not suffice for.
  std::optional<storage::wal::FrameAt> corrupt_;
  std::optional<storage::wal::FrameAt> short_of_memory_;
  std::optional<std::uint32_t> unsupported_version_;

  DurableQueueState state_;
  DistinctIds enqueued_;
  DistinctIds completed_;
  DistinctIds dead_lettered_;
  std::uint64_t enqueue_records_ = 0;
  std::uint64_t largest_id_ = 0;
};

}  // namespace jobs::durable
