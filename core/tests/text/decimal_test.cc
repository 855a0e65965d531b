/*
 * Tests parse_decimal_float. It accepts an optional sign with decimal digits and an optional point
 * and exponent, or inf, infinity and nan in any case. Anything else, including spaces, hex, NaN
 * payloads and trailing letters, gives no value. Out-of-range input saturates to infinity or zero
 * and keeps its sign.
 */
#include "core/text/decimal.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace core::text {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(ParseDecimalFloat, ReadsSignedDecimalsAndTheNamedValuesOnly) {
  struct Case {
    const char* name;
    std::string_view text;
    std::optional<float> value;  // NaN where a NaN is expected
  };
  // Digits may be missing on one side of the point but not both, and an exponent needs a digit.
  // "0.1" must equal 0.1f, the float nearest that decimal.
  const Case kCases[] = {
      {"fraction", "0.9", 0.9f},
      {"above one", "1.5", 1.5f},
      {"integer", "2", 2.0f},
      {"plus", "+0.25", 0.25f},
      {"minus", "-1", -1.0f},
      {"no integer part", ".5", 0.5f},
      {"no fraction digits", "5.", 5.0f},
      {"exponent", "1e3", 1000.0f},
      {"upper exponent with sign", "25E-2", 0.25f},
      {"exponent with plus", "1.5e+1", 15.0f},
      {"nearest float", "0.1", 0.1f},
      {"leading zeros", "007.50", 7.5f},
      {"overflow", "1e39", kInf},
      {"negative overflow", "-1e400", -kInf},
      {"underflow", "1e-60", 0.0f},
      {"inf", "inf", kInf},
      {"infinity any case", "-InFiNiTy", -kInf},
      {"nan", "NaN", kNaN},
      {"signed nan", "+nan", kNaN},
      {"sign then sign", "+-1", std::nullopt},
      {"two minuses", "--1", std::nullopt},
      {"nan with payload", "nan(1)", std::nullopt},
      {"nan with empty payload", "nan()", std::nullopt},
      {"infinity misspelt", "infinit", std::nullopt},
      {"empty", "", std::nullopt},
      {"sign alone", "-", std::nullopt},
      {"point alone", ".", std::nullopt},
      {"sign and point", "+.", std::nullopt},
      {"exponent without digits", "1e", std::nullopt},
      {"exponent sign without digits", "1e+", std::nullopt},
      {"exponent without mantissa", "e5", std::nullopt},
      {"two points", "1.2.3", std::nullopt},
      {"fraction in exponent", "1e2.5", std::nullopt},
      {"hexadecimal", "0x1p3", std::nullopt},
      {"leading space", " 1", std::nullopt},
      {"trailing space", "1 ", std::nullopt},
      {"word", "high", std::nullopt},
      {"comma", "0,5", std::nullopt},
      {"trailing letter", "1f", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::optional<float> got = parse_decimal_float(c.text);
    ASSERT_EQ(got.has_value(), c.value.has_value());
    if (!got) continue;
    // NaN never equals itself, so NaN cases are checked with isnan.
    if (std::isnan(*c.value)) {
      EXPECT_TRUE(std::isnan(*got)) << *got;
    } else {
      EXPECT_EQ(*got, *c.value);
    }
  }
}

TEST(ParseDecimalFloat, KeepsTheSignOfZero) {
  EXPECT_FALSE(std::signbit(*parse_decimal_float("0.0")));
  EXPECT_TRUE(std::signbit(*parse_decimal_float("-0")));
  // -1e-60 underflows to zero yet keeps its minus sign.
  EXPECT_TRUE(std::signbit(*parse_decimal_float("-1e-60")));
}

}  // namespace
}  // namespace core::text
