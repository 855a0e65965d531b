#include "jobs/worker/durable_worker.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "core/log/log.h"
#include "duration_text.h"

namespace jobs::worker {

namespace {

constexpr std::string_view kTarget = "jobs::worker";

// The worker's events; the values are formatted into the text.
constexpr std::string_view kStarted = "Durable worker started";
constexpr std::string_view kStopped = "Durable worker stopped";
constexpr std::string_view kExtractionFailed = "extraction for job {} failed: {}";
constexpr std::string_view kFailFailed = "fail({}) error: {}";
constexpr std::string_view kFlushFailed = "repo flush before completing job {} failed: {}; retrying";
constexpr std::string_view kFlushReason = "repo flush: {}";
constexpr std::string_view kCompleteFailed = "complete({}) error: {}";
constexpr std::string_view kProcessed = "job {} processed in {}";
constexpr std::string_view kHeld = "job {} waits until commits go on; it is not failed: {}";
constexpr std::string_view kLeftPending = "job {} left pending while commits are held";

void fail_job(durable::DurableJobQueue& queue, std::uint64_t id, std::string reason) {
  if (auto failed = queue.fail(id, std::move(reason)); !failed) {
    core::log::error(kTarget, fmt::format(kFailFailed, id, message(failed.error())));
  }
}

}  // namespace

DurableWorker::DurableWorker(std::string default_model_id, std::shared_ptr<storage::repo::Repository> repository,
                             std::shared_ptr<const slm::registry::ModelRegistry> registry)
    : default_model_id_(std::move(default_model_id)),
      repository_(std::move(repository)),
      registry_(std::move(registry)) {}

WorkerEvent DurableWorker::next_event(const StopReceiver& stop_rx, durable::AnnounceReceiver& announce_rx) {
  auto received = announce_rx.receive(stop_rx);
  if (received) return ReceivedEvent{std::move(*received)};
  switch (received.error()) {
    case core::concurrency::ReceiveEnd::Stopped:
      return StopEvent{};
    case core::concurrency::ReceiveEnd::Closed:
      return ClosedEvent{};
  }
  return StopEvent{};
}

std::optional<JobError> DurableWorker::handle_job(durable::DurableJobQueue& queue,
                                                 const durable::JobEnvelope& envelope) const {
  const std::uint64_t id = envelope.id;
  if (auto processed = process_job(envelope.job); !processed) {
    // Nothing was written and nothing failed: the job runs again once commits go on, without the
    // attempt that failing it would cost (a hold can outlast every retry the queue allows).
    if (processed.error().code == JobErrc::CommitsHeld) return std::move(processed.error());
    const std::string& reason = message(processed.error());
    core::log::warn(kTarget, fmt::format(kExtractionFailed, id, reason));
    // Not flushed and not completed: the queue retries the job or dead-letters it.
    fail_job(queue, id, reason);
    return std::nullopt;
  }
  // The completion record must never reach "jobs.wal" before the job's graph changes are durable:
  // a crash in between then only runs the job again, which rewrites the same nodes and edges.
  if (auto flushed = repository_->flush(); !flushed) {
    const std::string text = message(flushed.error());
    core::log::error(kTarget, fmt::format(kFlushFailed, id, text));
    fail_job(queue, id, fmt::format(kFlushReason, text));
    return std::nullopt;
  }
  if (auto completed = queue.complete(id); !completed) {
    // Not retried: the job stays pending in the log and runs again after the next open.
    core::log::error(kTarget, fmt::format(kCompleteFailed, id, message(completed.error())));
  }
  return std::nullopt;
}

bool DurableWorker::handle_job_until_committed(durable::DurableJobQueue& queue, const durable::JobEnvelope& envelope,
                                               StopReceiver& stop_rx) const {
  std::chrono::milliseconds wait = kHeldWaitFirst;
  for (bool first = true;; first = false) {
    const std::optional<JobError> held = handle_job(queue, envelope);
    if (!held) return true;
    // Once per job: every try also logs the repository's refusal, naming its cause.
    if (first) core::log::warn(kTarget, fmt::format(kHeld, envelope.id, message(*held)));
    if (stop_rx.wait_changed_for(wait) != core::concurrency::WatchWait::TimedOut) return false;
    wait = std::min(wait * 2, kHeldWaitMax);
  }
}

bool DurableWorker::handle_received_job(durable::DurableJobQueue& queue, const durable::JobEnvelope& envelope,
                                        StopReceiver& stop_rx) const {
  const auto started = std::chrono::steady_clock::now();
  try {
    if (!handle_job_until_committed(queue, envelope, stop_rx)) {
      core::log::info(kTarget, fmt::format(kLeftPending, envelope.id));
      return false;
    }
  } catch (const std::exception& e) {
    // Memory ran out, or a library threw: the job failed, and the queue retries it as any other
    // failure. What it committed before is durable and applied, and a retry rewrites the same nodes.
    core::log::warn(kTarget, fmt::format(kExtractionFailed, envelope.id, e.what()));
    fail_job(queue, envelope.id, e.what());
  }
  core::log::debug(kTarget,
                   fmt::format(kProcessed, envelope.id, duration_text(std::chrono::steady_clock::now() - started)));
  return true;
}

void DurableWorker::run(DurableWorker worker, std::shared_ptr<durable::DurableJobQueue> queue,
                        durable::AnnounceReceiver announce_rx, StopReceiver stop_rx) {
  try {
    core::log::info(kTarget, kStarted);
    while (!stop_rx.current()) {
      WorkerEvent event = next_event(stop_rx, announce_rx);
      auto* received = std::get_if<ReceivedEvent>(&event);
      if (received == nullptr) break;  // Stop or Closed
      // The stop signal is not watched from here on: a job's handling always runs to its end, unless
      // it waits for commits to go on.
      if (!worker.handle_received_job(*queue, received->envelope, stop_rx)) break;
    }
    core::log::info(kTarget, kStopped);
  } catch (...) {
    // Not even a job's failure could be recorded (memory ran out again): without its worker the
    // server would go on answering while no job runs, so the process ends, with the error line
    // that names the exception, and the next start delivers every job not completed.
    std::terminate();
  }
  // Released in this order: the stop receiver, the announcement receiver (closing the channel, so
  // that deliveries still waiting for room give up), the queue handle, the worker.
  { StopReceiver released = std::move(stop_rx); }
  { durable::AnnounceReceiver released = std::move(announce_rx); }
  queue.reset();
  { DurableWorker released = std::move(worker); }
}

core::concurrency::JoinHandle DurableWorker::spawn(DurableWorker worker,
                                                   std::shared_ptr<durable::DurableJobQueue> queue,
                                                   durable::AnnounceReceiver announce_rx, StopReceiver stop_rx) {
  return core::concurrency::spawn_thread(
      [worker = std::move(worker), queue = std::move(queue), announce_rx = std::move(announce_rx),
       stop_rx = std::move(stop_rx)]() mutable {
        run(std::move(worker), std::move(queue), std::move(announce_rx), std::move(stop_rx));
      });
}

}  // namespace jobs::worker
