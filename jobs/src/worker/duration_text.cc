/*
 * Formats a duration in the largest unit in which it is at least 1. The function picks the whole
 * part, the remainder and the nanoseconds per unit. It then writes the remainder's digits one per
 * decimal step, stopping at the last nonzero digit.
 */
#include "duration_text.h"

#include <cstdint>

namespace jobs::worker {

std::string duration_text(std::chrono::nanoseconds elapsed) {
  // Negative counts become 0, which prints "0ns".
  const std::uint64_t total = elapsed.count() > 0 ? static_cast<std::uint64_t>(elapsed.count()) : 0;
  const std::uint64_t seconds = total / 1'000'000'000;
  const std::uint64_t nanos = total % 1'000'000'000;

  std::uint64_t whole = nanos;
  std::uint64_t fraction = 0;
  std::uint64_t unit = 1;  // nanoseconds per unit: the fraction has this many steps
  const char* suffix = "ns";
  if (seconds > 0) {
    whole = seconds;
    fraction = nanos;
    unit = 1'000'000'000;
    suffix = "s";
  } else if (nanos >= 1'000'000) {
    whole = nanos / 1'000'000;
    fraction = nanos % 1'000'000;
    unit = 1'000'000;
    suffix = "ms";
  } else if (nanos >= 1'000) {
    whole = nanos / 1'000;
    fraction = nanos % 1'000;
    unit = 1'000;
    suffix = "µs";
  }

  std::string out = std::to_string(whole);
  if (fraction > 0) {
    out += '.';
    // For 812400 ns, the whole part is 812, the fraction 400 and the unit 1000. Step 100 writes
    // '4' and leaves 0, giving "812.4µs". A fraction of 5 at unit 1000 writes ".005", so leading
    // zeros are kept.
    for (std::uint64_t step = unit / 10; fraction > 0; step /= 10) {
      out += static_cast<char>('0' + fraction / step);
      fraction %= step;
    }
  }
  out += suffix;
  return out;
}

}  // namespace jobs::worker
