#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "jobs/durable/job.h"
#include "core/model/node_id_set.h"

namespace jobs::durable {

// One job that failed for the last time.
struct DeadLetterEntry {
  std::uint64_t id = 0;
  std::string reason;                  // failure text of the last run
  JobEnvelope envelope;                // attempt already raised for the last failure
  std::uint32_t attempts = 0;          // envelope.attempt
  std::int64_t dead_lettered_at_ms = 0;  // ms since the Unix epoch

  friend bool operator==(const DeadLetterEntry&, const DeadLetterEntry&) = default;
};

// Counters of the queue, rebuilt from the log at open.
struct DurableQueueStats {
  std::uint64_t enqueued = 0;       // jobs that entered the queue
  std::uint64_t completed = 0;      // jobs completed
  std::uint64_t retried = 0;        // failed runs after which the job was queued again
  std::uint64_t dead_lettered = 0;  // jobs dead-lettered
  std::uint64_t pending_count = 0;  // pending.size(), copied after every change of it

  friend bool operator==(const DurableQueueStats&, const DurableQueueStats&) = default;
};

// The in-memory queue. Invariants: an id is in `pending` from its Enqueue record until its Complete
// or DeadLetter record is written, holding the latest envelope written for it; `dead_letters`
// never holds more than the configured capacity; `job_nodes` holds the node of every Enqueue and
// DeadLetter record of the log.
struct DurableQueueState {
  std::deque<DeadLetterEntry> dead_letters;      // oldest at the front
  std::map<std::uint64_t, JobEnvelope> pending;  // queued, running or waiting for a retry
  DurableQueueStats stats;
  core::model::NodeIdSet job_nodes;  // every node the log holds a job for: pending, completed or dead-lettered
};

// Appends `entry` at the back of `list`, then drops entries from the front while it holds more than
// `capacity`. A capacity of 0 keeps nothing.
void push_dead_letter(std::deque<DeadLetterEntry>& list, DeadLetterEntry entry, std::size_t capacity);

}  // namespace jobs::durable
