#pragma once

#include <chrono>
#include <string>

namespace jobs::worker {

// A duration as the worker's timing event writes it: in the largest of s, ms, µs and ns in which it
// is at least 1, the whole part, then a point and the fractional digits without trailing zeros when
// there are any, then the unit: "250ms", "1.5s", "812.4µs", "0ns". Negative durations count as 0.
std::string duration_text(std::chrono::nanoseconds elapsed);

}  // namespace jobs::worker
