#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

// The two date forms of the query language: calendar dates, which requests, time-range filters and
// node "timestamp" values use, and RFC 3339 date-times, which a time-travel text may use instead.
namespace query::language {

// The calendar date `text` names when it is exactly 10 bytes of the form YYYY-MM-DD (ASCII digits,
// "-" separators) and the day exists (2024-02-29 does, 2024-02-30 and 2023-02-29 do not). Anything
// else, including white space, a sign or a time part, gives nullopt. Cannot fail.
std::optional<std::chrono::sys_days> parse_date(std::string_view text) noexcept;

// One instant read from an RFC 3339 date-time.
struct DateTime {
  std::int64_t unix_seconds = 0;  // whole seconds since 1970-01-01T00:00:00Z, offset applied
  // Nanoseconds after `unix_seconds`. A leap second (second 60) is kept as second 59 with one more
  // second of nanoseconds, so this may reach 1,999,999,999.
  std::uint32_t nanoseconds = 0;

  // Milliseconds since the Unix epoch: unix_seconds * 1000 + nanoseconds / 1,000,000.
  std::int64_t unix_millis() const noexcept { return unix_seconds * 1000 + nanoseconds / 1'000'000; }
};

// The instant `text` names when it is an RFC 3339 date-time: a date as `parse_date` reads it, then
// "T", "t" or one space, then HH:MM:SS (hours 00-23, minutes 00-59, seconds 00-60) with an
// optional fraction ("." and one or more digits, read to nanoseconds, further digits dropped), then
// a mandatory offset: "Z", "z", or "+" or "-" followed by HH:MM (hours 00-23, minutes 00-59).
// Anything else, a date-time without an offset included, gives nullopt. Cannot fail.
std::optional<DateTime> parse_rfc3339(std::string_view text) noexcept;

}  // namespace query::language
