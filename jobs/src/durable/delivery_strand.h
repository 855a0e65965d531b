#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include "jobs/durable/durable_job_queue.h"
#include "jobs/durable/retry.h"

namespace jobs::durable {

// Where the tasks that hand one queue's jobs to its worker later run: deferred deliveries and due
// retries. They may wait for room in the queue's announcement channel; on one strand of the shared
// pool they run one at a time, so together they hold at most one pool thread, however many of the
// queue's jobs are waiting. They all wait for the same channel, so running them one after the other
// delays none of them. Each queue has its own strand: a queue whose worker does not drain holds up
// no other queue's deliveries. Thread-safe.
class DeliveryStrand {
 public:
  // A new strand of the shared pool.
  DeliveryStrand();

  // Runs `task` on the strand. A task still queued when the pool shuts down at process exit is
  // dropped unrun.
  template <typename Fn>
  void post(Fn&& task) {
    asio::post(strand_, std::forward<Fn>(task));
  }

  // Runs `task` on the strand once `delay` has passed, without holding a thread while it waits; a
  // delay too large for the monotonic clock waits kFarFuture. A zero delay posts it at once. A task
  // still waiting when the pool shuts down at process exit is dropped unrun.
  void post_after(SecondsNanos delay, std::function<void()> task);

 private:
  asio::strand<asio::thread_pool::executor_type> strand_;
};

// The pool retry timer whose callbacks run on `strand`, with the deferred deliveries of the queue
// that owns the strand.
[[nodiscard]] std::shared_ptr<RetryTimer> strand_retry_timer(std::shared_ptr<DeliveryStrand> strand);

// Waits for room in the channel and hands `envelope` to the worker. When the worker's receiver is
// gone it logs `undelivered` (a fixed text) with the channel error and returns; the job stays
// pending in the log and the next open announces it again. At process exit it gives up waiting
// silently (the job likewise stays pending), so that the shared pool, which waits for its running
// tasks as the process ends, never waits for a worker that will not drain.
void deliver_or_warn(AnnounceSender announce_tx, JobEnvelope envelope, std::string_view undelivered);

}  // namespace jobs::durable
