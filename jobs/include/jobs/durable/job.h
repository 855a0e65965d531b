#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace jobs::durable {

// Runs the extraction model over the text of one chunk node; the one kind of Job.
struct ExtractEntities {
  std::uint64_t node_id = 0;  // the chunk node whose text is examined
  std::string content;        // the chunk's text as it was committed
  std::string model_id;       // extraction model spec: a name, optionally "@" and a version
  std::string snapshot_id;    // "wal-lsn-<lsn>" current when the job was made

  friend bool operator==(const ExtractEntities&, const ExtractEntities&) = default;
};

// A unit of background work. Plain value: copied whole, shared with nobody.
struct Job {
  using ExtractEntities = durable::ExtractEntities;

  std::variant<ExtractEntities> kind;

  friend bool operator==(const Job&, const Job&) = default;
};

// The node whose text `job` examines.
inline std::uint64_t node_of(const Job& job) { return std::get<ExtractEntities>(job.kind).node_id; }

// A queued job: its id, its failed runs so far and when it first entered the queue.
struct JobEnvelope {
  std::uint64_t id = 0;            // unique within one job log; kept across retries
  std::uint32_t attempt = 0;       // failed runs so far: 0 at enqueue, raised by each failure
  std::int64_t enqueued_at_ms = 0;  // ms since the Unix epoch at the first enqueue (0 before 1970)
  Job job;

  friend bool operator==(const JobEnvelope&, const JobEnvelope&) = default;
};

}  // namespace jobs::durable
