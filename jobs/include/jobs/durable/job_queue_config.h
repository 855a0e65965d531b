#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

namespace jobs::durable {

// A length of time as whole seconds plus the nanoseconds below one second. Wide enough for every
// back-off the queue can compute, which std::chrono::nanoseconds is not.
struct SecondsNanos {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;  // below 1,000,000,000

  static constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

  [[nodiscard]] static constexpr SecondsNanos from_millis(std::uint64_t ms) {
    return {ms / 1000, static_cast<std::uint32_t>(ms % 1000 * 1'000'000)};
  }
  [[nodiscard]] static constexpr SecondsNanos max() {
    return {std::numeric_limits<std::uint64_t>::max(), kNanosPerSecond - 1};
  }
  [[nodiscard]] constexpr bool is_zero() const { return seconds == 0 && nanoseconds == 0; }

  friend bool operator==(const SecondsNanos&, const SecondsNanos&) = default;
};

// The settings of the durable job queue, copied into it at open. The queue does not check them.
struct JobQueueConfig {
  // Delay before a failed job is offered again after its first failure; doubled for each further
  // failure. Default: 100 ms.
  SecondsNanos retry_backoff = SecondsNanos::from_millis(100);
  // Capacity of the announcement channel to the worker, in jobs; 0 is used as 1. Default: 256.
  std::size_t announce_capacity = 256;
  // The most dead letters kept in memory, oldest dropped first; the log keeps them all.
  // Default: 1024.
  std::size_t dead_letter_capacity = 1024;
  // A failed job is dead-lettered once its raised attempt count reaches this; 0 acts as 1.
  // Default: 3.
  std::uint32_t max_attempts = 3;
  // A damaged frame of "jobs.wal" (a checksum that does not match, a damaged header) cuts the log
  // there (true) or fails the open (false). Default: false.
  bool truncate_on_corruption = false;
};

}  // namespace jobs::durable
