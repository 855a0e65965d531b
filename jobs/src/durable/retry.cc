/*
 * Converts between retry schedules and clocks. retry_delay doubles a backoff per attempt and
 * saturates on overflow. timer_wait turns that delay into a steady_clock duration, capped at
 * kFarFuture when it would pass the clock's maximum. ms_since_epoch and now_ms give wall-clock
 * milliseconds, clamped at zero. pool_retry_timer builds a retry timer on a fresh DeliveryStrand.
 */
#include "jobs/durable/retry.h"

#include <limits>
#include <memory>
#include <utility>

#include "delivery_strand.h"

namespace jobs::durable {

SecondsNanos retry_delay(SecondsNanos backoff, std::uint32_t attempt) {
  // Attempts 0 and 1 both wait the plain backoff. With backoff 1.5 s (1 s, 500000000 ns) and
  // attempt 3, the factor is 4, nanos is 2000000000, and seconds is 4 + 2 = 6 with 0 ns left.
  const std::uint32_t exponent = attempt == 0 ? 0 : attempt - 1;
  // At 32 or more the factor stays at 2^32−1 rather than shifting further.
  const std::uint64_t factor =
      exponent >= 32 ? std::numeric_limits<std::uint32_t>::max() : std::uint64_t{1} << exponent;
  // backoff.nanoseconds < 10^9 and factor < 2^32, so the product fits 64 bits.
  const std::uint64_t nanos = std::uint64_t{backoff.nanoseconds} * factor;
  std::uint64_t seconds = 0;
  // Either overflow means the delay cannot be represented, so it saturates.
  if (__builtin_mul_overflow(backoff.seconds, factor, &seconds) ||
      __builtin_add_overflow(seconds, nanos / SecondsNanos::kNanosPerSecond, &seconds)) {
    return SecondsNanos::max();
  }
  return {seconds, static_cast<std::uint32_t>(nanos % SecondsNanos::kNanosPerSecond)};
}

std::chrono::steady_clock::duration timer_wait(SecondsNanos delay, std::chrono::steady_clock::time_point now) {
  using Duration = std::chrono::steady_clock::duration;
  using std::chrono::duration_cast;
  using std::chrono::nanoseconds;
  // Room is how far now can still advance before time_point::max.
  const auto room = std::chrono::steady_clock::time_point::max() - now;
  const auto room_seconds = std::chrono::duration_cast<std::chrono::seconds>(room).count();
  // Whole seconds first, so that no product overflows; one second to spare for the nanoseconds.
  if (room_seconds < 1 || delay.seconds > static_cast<std::uint64_t>(room_seconds - 1)) {
    return duration_cast<Duration>(kFarFuture);
  }
  return duration_cast<Duration>(std::chrono::seconds(delay.seconds)) +
         duration_cast<Duration>(nanoseconds(delay.nanoseconds));
}

std::int64_t ms_since_epoch(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  // Times before the epoch report 0 instead of a negative count.
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

std::int64_t now_ms() { return ms_since_epoch(std::chrono::system_clock::now()); }

std::shared_ptr<RetryTimer> pool_retry_timer() { return strand_retry_timer(std::make_shared<DeliveryStrand>()); }

}  // namespace jobs::durable
