#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "core/error/opaque_error.h"
#include "jobs/durable/job.h"

namespace jobs {

// Where the ingestion processor hands the jobs it creates. Implementations are usable from several
// threads at once; the durable job queue is the one implementation (see durable_job_queue.h).
class JobQueue {
 public:
  virtual ~JobQueue() = default;

  // Takes `job` into the queue. On success the job will reach the worker, also after a restart.
  // The error displays the implementation's own error text and keeps its causes.
  [[nodiscard]] virtual std::expected<void, core::error::OpaqueError> enqueue(durable::Job job) = 0;

  // Takes `jobs` into the queue as one enqueue each, in their order, would; one outcome per job,
  // in that order. An implementation may make them durable together (the durable queue: one write
  // and one sync). By default they are enqueued one by one.
  [[nodiscard]] virtual std::vector<std::expected<void, core::error::OpaqueError>> enqueue_many(
      std::vector<durable::Job> jobs) {
    std::vector<std::expected<void, core::error::OpaqueError>> out;
    out.reserve(jobs.size());
    for (durable::Job& job : jobs) out.push_back(enqueue(std::move(job)));
    return out;
  }

  // The ids among `node_ids`, in their order, of the nodes for which the queue has never taken a
  // job: none pending, completed or dead-lettered. Cheap: answered from memory.
  [[nodiscard]] virtual std::vector<std::uint64_t> nodes_without_jobs(
      std::span<const std::uint64_t> node_ids) const = 0;
};

}  // namespace jobs
