#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/concurrency/join_handle.h"
#include "core/concurrency/watch.h"
#include "core/error/opaque_error.h"
#include "jobs/durable/durable_job_queue.h"
#include "jobs/durable/job.h"
#include "jobs/worker/job_error.h"
#include "slm/registry/model_registry.h"
#include "storage/repo/repository.h"

namespace jobs::worker {

// The stop signal of the worker: a watched flag, false at first; publishing anything (or dropping
// the sender) stops the worker at its next wait.
using StopReceiver = core::concurrency::WatchReceiver<bool>;

// What one wait of the worker loop ended with.
struct StopEvent {};    // the stop signal changed, or its sender is gone
struct ClosedEvent {};  // the announcement channel is closed and empty
struct ReceivedEvent {
  durable::JobEnvelope envelope;
};
using WorkerEvent = std::variant<StopEvent, ClosedEvent, ReceivedEvent>;

// The extraction worker: drains the durable job queue one job at a time. For each announced job it
// runs the entity extraction, makes the graph durable (Repository::flush) and only then completes
// the job in the queue's log, so a completed job's graph changes always survive a crash; a crash
// in between leaves the job pending and it runs again after the next open, rewriting the same
// nodes and edges. A failed job, or one whose flush failed, goes back to the queue (fail), which
// retries it after a back-off or dead-letters it. The one exception: a job whose commit the
// repository refused because it holds commits (JobErrc::CommitsHeld) has not failed, and costs no
// attempt; the worker keeps it and runs it again, after waits that double from kHeldWaitFirst to
// kHeldWaitMax, until commits go on, while the other jobs stay pending in the queue. A stop during
// such a wait leaves the job pending for the next open.
//
// One worker runs on one thread of its own (spawn). It borrows nothing: the repository and the
// registry are shared handles. process_job may be called from any one thread at a time.
class DurableWorker {
 public:
  // The waits of a job whose commit is refused while commits are held: the first, and the longest
  // that the doubling reaches. Each try that commits are still held logs the repository's error.
  static constexpr std::chrono::milliseconds kHeldWaitFirst{100};
  static constexpr std::chrono::milliseconds kHeldWaitMax{2000};

  // `default_model_id` is the model spec used when a job's own spec does not resolve.
  DurableWorker(std::string default_model_id, std::shared_ptr<storage::repo::Repository> repository,
                std::shared_ptr<const slm::registry::ModelRegistry> registry);

  // The worker loop; returns when it ends, never fails. Logs "Durable worker started", then until
  // the stop signal reads true: waits (next_event); on Stop or Closed leaves; on a job runs
  // process_job, then either fail(id, the error's text), or flush and complete(id), or after a
  // failed flush fail(id, "repo flush: " + the repository error's text); errors of fail and
  // complete are only logged. Each job ends with a debug event of its duration. The stop signal is
  // not watched while a job is handled, only during the waits of a job whose commits are held
  // (see above): a change of it there leaves the loop with the job pending, logging "job {} left
  // pending while commits are held". Logs "Durable worker stopped" and releases its inputs.
  // A job whose handling throws (memory ran out, or a library threw) has failed: the worker logs
  // "extraction for job {} failed: " + the exception's text, fails it with that text and goes on.
  // An exception the worker cannot take so (failing the job threw too) ends the process through
  // std::terminate: the server never goes on answering without its worker.
  static void run(DurableWorker worker, std::shared_ptr<durable::DurableJobQueue> queue,
                  durable::AnnounceReceiver announce_rx, StopReceiver stop_rx);

  // Starts run on a thread of its own. Dropping the handle joins the thread, so drop the stop
  // signal's sender (or publish on it) first.
  [[nodiscard]] static core::concurrency::JoinHandle spawn(DurableWorker worker,
                                                           std::shared_ptr<durable::DurableJobQueue> queue,
                                                           durable::AnnounceReceiver announce_rx,
                                                           StopReceiver stop_rx);

  // Waits until the stop signal changes (or its sender goes): Stop; or a job arrives: Received; or
  // the channel is closed and empty: Closed. The stop signal is looked at first on every wake-up.
  // Does not mark the stop signal's change seen.
  [[nodiscard]] static WorkerEvent next_event(const StopReceiver& stop_rx, durable::AnnounceReceiver& announce_rx);

  // Runs one entity extraction job against the graph (see entity_extraction.h). The error displays
  // exactly the failing operation's own message ("Not found", a registry error, the extractor's
  // error, "WAL error: ...") and keeps its causes; its code is CommitsHeld when the job's commit was
  // refused because the repository holds commits, else Failed.
  [[nodiscard]] std::expected<void, JobError> process_job(const durable::Job& job) const;

  const std::string& default_model_id() const noexcept { return default_model_id_; }

 private:
  // Handles one received job to its end: extraction, then flush and complete, or fail. A job whose
  // commit was refused because commits are held is neither: returns that error.
  [[nodiscard]] std::optional<JobError> handle_job(durable::DurableJobQueue& queue,
                                                   const durable::JobEnvelope& envelope) const;
  // handle_job, again after each wait while commits are held. Returns false, leaving the job
  // pending, when the stop signal changed (or its sender went) during a wait.
  [[nodiscard]] bool handle_job_until_committed(durable::DurableJobQueue& queue, const durable::JobEnvelope& envelope,
                                                StopReceiver& stop_rx) const;
  // handle_job_until_committed, with its duration logged; a throw fails the job. Returns false when
  // the job was left pending by a stop.
  [[nodiscard]] bool handle_received_job(durable::DurableJobQueue& queue, const durable::JobEnvelope& envelope,
                                         StopReceiver& stop_rx) const;

  // Immutable after construction.
  std::string default_model_id_;
  std::shared_ptr<storage::repo::Repository> repository_;
  std::shared_ptr<const slm::registry::ModelRegistry> registry_;
};

}  // namespace jobs::worker
