/*
 * Tests the JSON text writer. format_double gives the shortest digits that read back to the same
 * double, always with a fraction or an exponent, and null for NaN and infinities. write_compact
 * prints whole values using those numbers. Fixed cases pin the exact text, and a random sweep
 * compares format_double with std::to_chars after reshaping the latter's exponent and whole
 * numbers.
 */
#include "core/json/json_text.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace core::json {
namespace {

TEST(FormatDouble, ShortestFormWithAFractionOrExponent) {
  struct Case {
    const char* name;
    double value;
    const char* text;
  };
  const Case kCases[] = {
      {"zero", 0.0, "0.0"},
      {"negative zero", -0.0, "-0.0"},
      {"one", 1.0, "1.0"},
      {"whole", 100.0, "100.0"},
      {"half", 0.5, "0.5"},
      {"0.6 as a float", static_cast<double>(0.6f), "0.6000000238418579"},
      {"0.8 as a float", static_cast<double>(0.8f), "0.800000011920929"},
      {"0.65 as a float", static_cast<double>(0.65f), "0.6499999761581421"},
      {"small", 1e-7, "1e-7"},
      {"largest float", static_cast<double>(std::numeric_limits<float>::max()), "3.4028234663852886e38"},
      {"smallest float", static_cast<double>(std::numeric_limits<float>::denorm_min()), "1.401298464324817e-45"},
      {"negative with exponent", -2.5e-10, "-2.5e-10"},
      {"large", 1e300, "1e300"},
      {"nan", std::numeric_limits<double>::quiet_NaN(), "null"},
      {"infinity", std::numeric_limits<double>::infinity(), "null"},
      {"negative infinity", -std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_double(c.value), c.text);
  }
}

// The digits are std::to_chars's shortest digits, the text reads back to the same double, and the
// only differences are the exponent's spelling and the ".0" of whole values.
TEST(FormatDouble, AgreesWithToCharsAndReadsBack) {
  // Even rounds widen 32 random bits read as a float, and odd rounds read 64 bits as a double.
  // Patterns that are NaN or infinite are skipped, since those print as null.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    double value;
    if (i % 2 == 0) {
      const auto bits = static_cast<std::uint32_t>(rng());
      float f;
      std::memcpy(&f, &bits, sizeof f);
      value = f;
    } else {
      const std::uint64_t bits = rng();
      std::memcpy(&value, &bits, sizeof value);
    }
    if (!std::isfinite(value)) continue;
    const std::string ours = format_double(value);
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    ASSERT_EQ(ec, std::errc{});
    std::string theirs(buf, end);
    const std::size_t e = theirs.find('e');
    if (e == std::string::npos) {
      // A whole value in fixed form, such as "100", gets ".0" to match the writer.
      if (theirs.find('.') == std::string::npos) theirs += ".0";
    } else {
      std::string exponent = theirs.substr(e + 1);
      std::string sign;
      // to_chars writes exponents like "1e-07" or "1e+300"; the plus is dropped, a minus kept and
      // leading zeros cut, giving "1e-7" and "1e300".
      if (exponent[0] == '+' || exponent[0] == '-') {
        if (exponent[0] == '-') sign = "-";
        exponent.erase(0, 1);
      }
      // For an all-zero exponent find_first_not_of gives npos; the min with size()-1 keeps one
      // digit.
      exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
      theirs = theirs.substr(0, e + 1) + sign + exponent;
    }
    ASSERT_EQ(ours, theirs) << value;
    ASSERT_EQ(std::strtod(ours.c_str(), nullptr), value) << ours;
  }
}

TEST(WriteCompact, KeysInByteOrderFloatsShortestStringsReplaced) {
  // Keys go in as b, a, a two-byte key above 0x7F, Z, n, t, e. The output has Z first and the
  // high-byte key last, as byte order puts them. The 0xFF in "x\xFFy" is not valid UTF-8 and comes
  // out as the three bytes expected.
  nlohmann::json v = {{"b", 1}, {"a", {1, 2.0, static_cast<double>(0.6f)}}, {"\xC3\xA9", nullptr},
                      {"Z", "x\xFFy"}, {"n", -3}, {"t", true}, {"e", nlohmann::json::object()}};
  EXPECT_EQ(write_compact(v),
            "{\"Z\":\"x\xEF\xBF\xBDy\",\"a\":[1,2.0,0.6000000238418579],\"b\":1,\"e\":{},\"n\":-3,\"t\":true,"
            "\"\xC3\xA9\":null}");
  // ordered_json keeps z before a, so the writer does not re-sort it.
  nlohmann::ordered_json o;
  o["z"] = 1e-7;
  o["a"] = "\"quoted\"\n";
  EXPECT_EQ(write_compact(o), "{\"z\":1e-7,\"a\":\"\\\"quoted\\\"\\n\"}");
  EXPECT_EQ(write_compact(nlohmann::json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
}

}  // namespace
}  // namespace core::json
