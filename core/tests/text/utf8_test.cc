/*
 * Tests the UTF-8 helpers and the utilities built on them: strict validation, replacement of
 * ill-formed bytes, counting and walking characters by byte offset, Unicode White_Space, full
 * lower-casing and bounded decimal parsing. Table-driven tests trace each case by name.
 */
#include "core/text/utf8.h"

#include "core/text/decimal.h"
#include "core/text/lower_case.h"
#include "core/text/white_space.h"

#include <cstdint>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

namespace core::text {
namespace {

// Views the string's bytes as unsigned without copying; the span borrows `s`, which here is a
// string literal that outlives the call.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Utf8, StrictValidation) {
  struct Case {
    const char* name;
    std::string_view bytes;
    bool valid;
  };
  // The cases named for a word put bytes after an eight-byte ASCII run, so a long ASCII stretch
  // and an error right after one are both covered.
  constexpr Case kCases[] = {
      {"empty", "", true},
      {"ascii longer than a word", "plain ascii text, long enough", true},
      {"two three four byte forms", "\xC3\xA4 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {"byte order mark", "\xEF\xBB\xBFtext", true},
      {"largest scalar", "\xF4\x8F\xBF\xBF", true},
      {"lone continuation", "abc\x80", false},
      {"overlong two bytes", "\xC0\x80", false},
      {"overlong three bytes", "\xE0\x80\x80", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"lead F5", "\xF5\x80\x80\x80", false},
      {"truncated at the end", "ok \xE2\x82", false},
      {"missing continuation", "\xE2\x28\xA1", false},
      {"bad byte after an ascii word", "12345678\xFF", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(bytes(c.bytes)), c.valid);
  }
}

TEST(Utf8, IllFormedSequencesBecomeReplacementCharacters) {
  EXPECT_EQ(to_valid_utf8("ok \xC3\xA4"), "ok \xC3\xA4");
  // The literal is split because in "\xFFb" the b would be read as another hex digit of the
  // escape.
  EXPECT_EQ(to_valid_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(to_valid_utf8("\xE2\x82" "x"), "\xEF\xBF\xBD" "x");                  // one maximal subpart
  EXPECT_EQ(to_valid_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate bytes
  EXPECT_EQ(to_valid_utf8("\xF0\x9F\x98"), "\xEF\xBF\xBD");                     // truncated at the end
}

TEST(Utf8, CountsAndWalksCharacters) {
  // The four leading characters take 1, 2, 3 and 4 bytes and end at offsets 1, 3, 6 and 10, so the
  // text holds 4 + 10 = 14 characters.
  const std::string_view text = "a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80" "bcdefghijk";  // a ä € 😀 b..k
  EXPECT_EQ(count_chars(text), 14u);
  EXPECT_EQ(advance_chars(text, 0, 2), 3u);
  EXPECT_EQ(advance_chars(text, 0, 4), 10u);
  EXPECT_EQ(advance_chars(text, 0, 100), text.size());
  // From offset 10, eight one-byte characters end at 18; a count past the end stops at the text's
  // size.
  EXPECT_EQ(advance_chars(text, 10, 8), 18u);
  // In the first ten bytes the last two characters begin at offset 3; asking for more characters
  // than exist gives 0.
  EXPECT_EQ(last_chars_begin(text.substr(0, 10), 2), 3u);
  EXPECT_EQ(last_chars_begin("ab", 5), 0u);
  std::string long_text;
  // Every third pass adds a three-byte character, giving 1000 of those and 2000 two-byte ones;
  // with "tail" that is 3004 characters, and 3000 of them end four bytes before the end.
  for (int i = 0; i < 3000; ++i) long_text += (i % 3 == 0) ? "\xE2\x82\xAC" : "\xC3\xA9";
  long_text += "tail";
  EXPECT_EQ(count_chars(long_text), 3004u);
  EXPECT_EQ(advance_chars(long_text, 0, 3000), long_text.size() - 4);
}

TEST(Utf8, WhiteSpaceIsUnicodeWhiteSpace) {
  EXPECT_EQ(white_space_at(" x", 0), 1u);
  EXPECT_EQ(white_space_at("\x0B", 0), 1u);
  EXPECT_EQ(white_space_at("\xC2\xA0", 0), 2u);         // NO-BREAK SPACE
  EXPECT_EQ(white_space_at("\xE3\x80\x80", 0), 3u);     // IDEOGRAPHIC SPACE
  EXPECT_EQ(white_space_at("\xE2\x80\x8B", 0), 0u);     // ZERO WIDTH SPACE is not White_Space
  EXPECT_EQ(white_space_at("\xC2", 0), 0u);             // truncated
  // Space and tab take one byte each and the next White_Space character three, so the skip stops
  // at offset 5, the 'x'.
  EXPECT_EQ(skip_white_space(" \t\xE2\x80\xA8x", 0), 5u);
  // The result is the length of the White_Space character ending at the offset: the two-byte
  // no-break space spans offsets 1 to 3, giving 2.
  EXPECT_EQ(white_space_before("x\xC2\xA0", 3), 2u);
  EXPECT_EQ(white_space_before("\xE2\x80\xAF", 3), 3u);
  EXPECT_EQ(white_space_before("\xE2\x80\x8B", 3), 0u);
  EXPECT_EQ(trim_white_space("\xE3\x80\x80 a b\t\xC2\x85"), "a b");
  EXPECT_EQ(trim_white_space("\xA0"), "\xA0");  // a stray continuation byte is text
}

TEST(LowerCase, UsesTheFullUnicodeMapping) {
  EXPECT_EQ(lower_case("ΣΊΣΥΦΟΣ"), "σίσυφος");                    // final sigma at the word end
  EXPECT_EQ(lower_case("\xC4\xB0"), "i\xCC\x87");                   // one character becomes two
  EXPECT_EQ(lower_case("\xE2\x84\xAA"), "k");                       // KELVIN SIGN
  EXPECT_EQ(lower_case("A\xFF" "B\xC3"), "a\xFF" "b\xC3");          // ill-formed bytes stay
  EXPECT_EQ(lower_case("MiXeD 123"), "mixed 123");
}

TEST(LowerCase, FinalSigmaDependsOnTheWordEnd) {
  EXPECT_EQ(lower_case("ΟΔΟΣ ΟΔΟΣ"), "οδος οδος");
  // The final form needs a cased letter before the sigma as well as none after it, so a sigma on
  // its own takes the ordinary form.
  EXPECT_EQ(lower_case("Σ"), "σ");      // a lone capital sigma is no word end
  EXPECT_EQ(lower_case("ΑΣΑ"), "ασα");  // inside a word
}

TEST(IsBlank, OnlyWhiteSpaceIsBlank) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank("   "));
  EXPECT_TRUE(is_blank("\xE3\x80\x80\xE3\x80\x80"));
  EXPECT_FALSE(is_blank(" a "));
  EXPECT_FALSE(is_blank("\xE2\x80\x8B"));  // ZERO WIDTH SPACE is not White_Space
}

TEST(ParseUnsignedDecimal, AcceptsOneOptionalPlusAndDigitsWithoutOverflow) {
  struct Case {
    const char* name;
    std::string_view text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
  };
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The bound limits the value, not the text: a plus and leading zeros are accepted, so the last
  // case fails only because 1000 passes 255.
  const Case kCases[] = {
      {"digits", "42", kMax, 42},
      {"plus", "+42", kMax, 42},
      {"leading zeros", "007", kMax, 7},
      {"largest", "18446744073709551615", kMax, kMax},
      {"one past the largest", "18446744073709551616", kMax, std::nullopt},
      {"far past the largest", "99999999999999999999999", kMax, std::nullopt},
      {"empty", "", kMax, std::nullopt},
      {"plus alone", "+", kMax, std::nullopt},
      {"two pluses", "++1", kMax, std::nullopt},
      {"minus", "-1", kMax, std::nullopt},
      {"minus zero", "-0", kMax, std::nullopt},
      {"space", " 1", kMax, std::nullopt},
      {"trailing space", "1 ", kMax, std::nullopt},
      {"fraction", "1.0", kMax, std::nullopt},
      {"hex", "0x10", kMax, std::nullopt},
      {"small bound kept", "255", 255, 255},
      {"small bound passed", "256", 255, std::nullopt},
      {"small bound passed by far", "+00000000000000000000000000001000", 255, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_unsigned_decimal(c.text, c.max), c.value);
  }
}

}  // namespace
}  // namespace core::text
