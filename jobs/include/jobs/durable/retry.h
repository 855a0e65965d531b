#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "jobs/durable/job_queue_config.h"

namespace jobs::durable {

// The wait before a failed job is offered again: `backoff` x 2^(max(attempt, 1) - 1), where
// `attempt` is the raised count of failed runs. The factor is a 32-bit value that saturates at
// 4294967295 from attempt 33 on; a product past 2^64 - 1 seconds gives SecondsNanos::max().
[[nodiscard]] SecondsNanos retry_delay(SecondsNanos backoff, std::uint32_t attempt);

// Runs callbacks after a delay without holding a thread while it waits. Thread-safe.
class RetryTimer {
 public:
  virtual ~RetryTimer() = default;

  // Calls `due` once, on some other thread, after `delay`; a zero delay calls it without a timer.
  // `due` may block.
  virtual void start(SecondsNanos delay, std::function<void()> due) = 0;
};

// A timer of the running system: asio steady timers on the shared pool, whose callbacks run one at a
// time on a strand of this timer's own (a queue opened from a path uses one that shares the queue's
// delivery strand). A delay that cannot be added to the current monotonic instant waits kFarFuture
// instead. A callback still waiting when the pool shuts down at process exit is dropped unrun.
[[nodiscard]] std::shared_ptr<RetryTimer> pool_retry_timer();

// About 30 years: the wait of a delay too large for the monotonic clock.
inline constexpr std::chrono::seconds kFarFuture{946'080'000};

// The monotonic wait for `delay` starting at `now`: the delay itself, or kFarFuture when
// now + delay would not fit the clock.
[[nodiscard]] std::chrono::steady_clock::duration timer_wait(SecondsNanos delay,
                                                             std::chrono::steady_clock::time_point now);

// Milliseconds from the Unix epoch to `t`, the remainder dropped; 0 for an instant before the epoch.
[[nodiscard]] std::int64_t ms_since_epoch(std::chrono::system_clock::time_point t);

// ms_since_epoch of the wall clock now.
[[nodiscard]] std::int64_t now_ms();

}  // namespace jobs::durable
