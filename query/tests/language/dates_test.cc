/*
 * Table tests for parse_date and parse_rfc3339. Each case pairs a text with the expected days or
 * Unix milliseconds, or with none when the text must be rejected. parse_date accepts exactly ten
 * bytes of YYYY-MM-DD naming a real day from year 0000 to 9999. parse_rfc3339 requires seconds and
 * an offset, accepts T or a space and either letter case, truncates fractions to milliseconds, and
 * counts second 60 as one past 59.
 */
#include "query/language/dates.h"

#include <chrono>
#include <optional>

#include <gtest/gtest.h>

namespace query::language {
namespace {


TEST(ParseDate, ExactlyTenBytesOfARealDay) {
  struct Case {
    const char* text;
    std::optional<long> days_since_epoch;
  };
  const Case kCases[] = {
      {"1970-01-01", 0},           {"1969-12-31", -1},        {"2024-02-29", 19782},
      {"0000-01-01", -719528},     {"9999-12-31", 2932896},   {"2023-02-29", std::nullopt},
      {"2024-02-30", std::nullopt}, {"2024-13-01", std::nullopt}, {"2024-00-10", std::nullopt},
      {"2024-01-00", std::nullopt}, {"2024-1-5", std::nullopt},   {"2024-01-5 ", std::nullopt},
      {" 2024-01-05", std::nullopt}, {"+024-01-05", std::nullopt}, {"2024/01/05", std::nullopt},
      {"2024-01-05T00:00:00Z", std::nullopt}, {"", std::nullopt}, {"２０２４-01-05", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto d = parse_date(c.text);
    // Inside this loop, ASSERT returns from the whole test, so the first mismatch in presence ends
    // all remaining cases.
    ASSERT_EQ(d.has_value(), c.days_since_epoch.has_value());
    if (d) {
      // The value is a count of days since the Unix epoch; for example, 2024-02-29 gives 19782.
      EXPECT_EQ(d->time_since_epoch().count(), *c.days_since_epoch);
    }
  }
}

TEST(ParseRfc3339, OffsetsFractionsAndLeapSeconds) {
  struct Case {
    const char* text;
    std::optional<long long> millis;
  };
  // An offset is subtracted to reach UTC. For example, 23:59:59.5 at -00:30 is 00:29:59.5 UTC on
  // the next day, which is 1799.5 s or 1799500 ms.
  const Case kCases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01T00:00:00.999999999z", 999},
      {"2024-03-01T01:00:00+02:00", 1709247600000},  // 2024-02-29T23:00:00Z
      {"1969-12-31 23:59:59.5-00:30", 1799500},
      {"1970-01-01T23:59:60Z", 86400000},  // a leap second is second 59 plus one more second
      {"1970-01-01T00:00:00.1234567891234Z", 123},
      {"2024-05-01T10:00:00", std::nullopt},
      {"2024-05-01T10:00Z", std::nullopt},
      {"2024-05-01T10:00:61Z", std::nullopt},
      {"2024-05-01T10:60:00Z", std::nullopt},
      {"2024-05-01T10:00:00+24:00", std::nullopt},
      {"2024-05-01T10:00:00+0900", std::nullopt},
      {"2024-05-01X10:00:00Z", std::nullopt},
      {"2024-05-01T10:00:00Z ", std::nullopt},
      {"2024-02-30T10:00:00Z", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto t = parse_rfc3339(c.text);
    ASSERT_EQ(t.has_value(), c.millis.has_value());
    if (t) {
      EXPECT_EQ(t->unix_millis(), *c.millis);
    }
  }
}

}  // namespace
}  // namespace query::language
