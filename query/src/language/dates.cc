/*
 * Strictly parses YYYY-MM-DD dates and RFC 3339 timestamps at fixed positions with ASCII digits
 * only. The date part is checked against the calendar by std::chrono, and a timestamp becomes unix
 * seconds plus nanoseconds after its zone offset is applied.
 */
#include "query/language/dates.h"

namespace query::language {

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// The number written by exactly `n` ASCII digits at `pos`, or -1.
int digits_at(std::string_view text, std::size_t pos, std::size_t n) noexcept {
  // Running past the end counts as malformed rather than reading out of bounds. E.g. "0042" with
  // n=4 gives 42.
  if (pos + n > text.size()) return -1;
  int value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!is_digit(text[i])) return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// HH:MM at `pos` within the given hour bound, as minutes; -1 when malformed.
int hours_minutes_at(std::string_view text, std::size_t pos) noexcept {
  const int hours = digits_at(text, pos, 2);
  // The size test comes before text[pos + 2] is read, so a string that ends after the hour returns
  // -1 instead of reading past the end.
  if (hours < 0 || hours > 23 || pos + 2 >= text.size() || text[pos + 2] != ':') return -1;
  const int minutes = digits_at(text, pos + 3, 2);
  if (minutes < 0 || minutes > 59) return -1;
  return hours * 60 + minutes;
}

}  // namespace

std::optional<std::chrono::sys_days> parse_date(std::string_view text) noexcept {
  // Only the exact 10-character layout is accepted: no sign, no extra digits, no surrounding
  // spaces.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const int year = digits_at(text, 0, 4);
  const int month = digits_at(text, 5, 2);
  const int day = digits_at(text, 8, 2);
  if (year < 0 || month < 0 || day < 0) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // ok() rejects impossible dates such as month 13 or the 30th of February.
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date);
}

std::optional<DateTime> parse_rfc3339(std::string_view text) noexcept {
  if (text.size() < 20) return std::nullopt;  // the shortest form: YYYY-MM-DDTHH:MM:SSZ
  const auto date = parse_date(text.substr(0, 10));
  if (!date) return std::nullopt;
  const char separator = text[10];
  // A lower-case t and a single space are accepted as well as T.
  if (separator != 'T' && separator != 't' && separator != ' ') return std::nullopt;
  const int hours_minutes = hours_minutes_at(text, 11);
  // text[16] is in range because the length is at least 20.
  if (hours_minutes < 0 || text[16] != ':') return std::nullopt;
  const int seconds = digits_at(text, 17, 2);
  // 60 is accepted for a leap second.
  if (seconds < 0 || seconds > 60) return std::nullopt;
  std::size_t pos = 19;
  std::uint32_t nanoseconds = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t first = pos;
    // The first fractional digit is worth 100,000,000 ns, e.g. ".5" gives 500,000,000. After nine
    // digits scale reaches 0, so any further digits are read but add nothing.
    std::uint32_t scale = 100'000'000;
    while (pos < text.size() && is_digit(text[pos])) {
      nanoseconds += static_cast<std::uint32_t>(text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == first) return std::nullopt;
  }
  // A zone designator is required; a timestamp without one is refused.
  if (pos >= text.size()) return std::nullopt;
  int offset_minutes = 0;
  const char zone = text[pos];
  if (zone == 'Z' || zone == 'z') {
    ++pos;
  } else if (zone == '+' || zone == '-') {
    const int hm = hours_minutes_at(text, pos + 1);
    if (hm < 0) return std::nullopt;
    offset_minutes = zone == '+' ? hm : -hm;
    // The sign plus HH:MM is six characters.
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  const std::int64_t days = date->time_since_epoch().count();
  // A leap second is stored as second 59 plus one full extra second in nanoseconds. E.g. ":60.5Z"
  // gives second 59 and 1,500,000,000 ns, so nanoseconds can exceed 999,999,999.
  std::int64_t second_of_day = static_cast<std::int64_t>(hours_minutes) * 60 + (seconds == 60 ? 59 : seconds);
  if (seconds == 60) nanoseconds += 1'000'000'000;
  // The offset is subtracted to reach UTC: 12:00 at +02:00 becomes 10:00.
  return DateTime{.unix_seconds = days * 86'400 + second_of_day - std::int64_t{offset_minutes} * 60,
                  .nanoseconds = nanoseconds};
}

}  // namespace query::language
