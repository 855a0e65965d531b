#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "jobs/durable/job.h"
#include "jobs/durable/job_queue_error.h"
#include "storage/wal/wal_error.h"

namespace jobs::durable {

// The payload of one frame of "jobs.wal": one record as compact UTF-8 JSON, keys in declaration
// order, no white space, no line break, no byte-order mark:
//
//   {"v":2,"op":{"Enqueue":E}}
//   {"v":2,"op":{"Complete":{"id":I}}}
//   {"v":2,"op":{"DeadLetter":{"id":I,"reason":S,"envelope":E,"dead_lettered_at_ms":T}}}
//   E = {"id":I,"attempt":A,"enqueued_at_ms":T,
//        "job":{"ExtractEntities":{"node_id":N,"content":S,"model_id":S,"snapshot_id":S}}}
//
// A tagged union (the op, the job) is an object with one member named for its variant. Integers are
// plain decimal; strings escape '"', '\\', \b \t \n \f \r, other controls as \u00xx (lowercase hex),
// and keep every other character, '/' and U+007F included, as its own UTF-8 bytes.
//
// The reader is strict but tolerant of form (decode_wal_record):
// - one JSON value, with space, tab, line feed or carriage return around tokens; nothing else after;
// - a record with named fields may be an object (keys in any order) or an array of its values in
//   declaration order; a DeadLetter's array may leave out dead_lettered_at_ms;
// - unknown keys are skipped with their value, at any depth and nesting, without recursion; a known
//   field given twice or missing fails (dead_lettered_at_ms may be missing);
// - a tagged union is an object with exactly one member whose key is a variant name, exactly;
// - integer fields take JSON integers in range only: no fraction, no exponent, no "-0", no
//   negative value in an unsigned field, no string, boolean or null;
// - text fields take strings only; escapes decode, surrogate pairs join, raw controls, lone
//   surrogates and invalid UTF-8 fail.

// Every record written carries this schema version; open accepts 1 and 2.
inline constexpr std::uint32_t kJobWalSchemaVersion = 2;

// dead_lettered_at_ms of a record that did not give it; replay then uses the envelope's
// enqueued_at_ms.
inline constexpr std::int64_t kDeadLetteredAtNotGiven = std::numeric_limits<std::int64_t>::min();

// A job entered the queue, or a failed job was queued again with its attempt raised.
struct EnqueueOp {
  JobEnvelope envelope;
  friend bool operator==(const EnqueueOp&, const EnqueueOp&) = default;
};

// The job succeeded and its graph changes are durable.
struct CompleteOp {
  std::uint64_t id = 0;
  friend bool operator==(const CompleteOp&, const CompleteOp&) = default;
};

// The job failed for the last time.
struct DeadLetterOp {
  std::uint64_t id = 0;  // equals envelope.id
  std::string reason;    // failure text of the last run
  JobEnvelope envelope;  // attempt already raised for that failure
  std::int64_t dead_lettered_at_ms = kDeadLetteredAtNotGiven;
  friend bool operator==(const DeadLetterOp&, const DeadLetterOp&) = default;
};

// What happened to a job.
struct JobWalOp {
  using Enqueue = EnqueueOp;
  using Complete = CompleteOp;
  using DeadLetter = DeadLetterOp;

  std::variant<Enqueue, Complete, DeadLetter> kind;

  friend bool operator==(const JobWalOp&, const JobWalOp&) = default;
};

// One entry of "jobs.wal".
struct JobWalRecord {
  std::uint32_t v = kJobWalSchemaVersion;
  JobWalOp op;

  friend bool operator==(const JobWalRecord&, const JobWalRecord&) = default;
};

// The record's payload bytes, as above. Error: Serialization when a text is not valid UTF-8.
[[nodiscard]] std::expected<std::string, JobQueueError> encode_wal_record(const JobWalRecord& record);

// Decodes one payload by the reader's rules above; nullopt on any fault. Does not look at `v`.
[[nodiscard]] std::optional<JobWalRecord> decode_wal_record(std::span<const std::byte> payload);

// The consumer of a "jobs.wal" replay: decodes `payload` and appends the record to `records`.
// The lsn is not used. Error: CorruptEntry on any decoding fault, `records` unchanged.
[[nodiscard]] std::expected<void, storage::wal::WalError> parse_wal_record(
    std::uint64_t lsn, std::vector<std::byte> payload, std::vector<JobWalRecord>& records);

}  // namespace jobs::durable
