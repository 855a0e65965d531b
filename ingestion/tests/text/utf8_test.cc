/*
 * Tests the UTF-8 helpers against fixed byte strings: strict validation, replacement of ill-formed
 * input, counting and stepping by characters, and Unicode white space. Validation runs from a
 * table, and each case is traced by its name. Positions passed in and returned are byte offsets,
 * and the white-space lookups return byte lengths.
 */
#include "text/utf8.h"

#include <gtest/gtest.h>

namespace ingestion::text {
namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
  // Views the same bytes without copying, so the span lives only as long as the string's storage
  // does; the table's literals are static.
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Utf8, StrictValidation) {
  struct Case {
    const char* name;
    std::string_view bytes;
    bool valid;
  };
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
    // The loop holds a single expectation, so this trace is what names the failing case.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(bytes(c.bytes)), c.valid);
  }
}

TEST(Utf8, IllFormedSequencesBecomeReplacementCharacters) {
  EXPECT_EQ(to_valid_utf8("ok \xC3\xA4"), "ok \xC3\xA4");
  EXPECT_EQ(to_valid_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(to_valid_utf8("\xE2\x82" "x"), "\xEF\xBF\xBD" "x");                  // one maximal subpart
  EXPECT_EQ(to_valid_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate bytes
  EXPECT_EQ(to_valid_utf8("\xF0\x9F\x98"), "\xEF\xBF\xBD");                     // truncated at the end
}

TEST(Utf8, CountsAndWalksCharacters) {
  const std::string_view text = "a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80" "bcdefghijk";  // a ä € 😀 b..k
  EXPECT_EQ(count_chars(text), 14u);
  // 'a' takes one byte and the next character two, so two characters end at byte 3.
  EXPECT_EQ(advance_chars(text, 0, 2), 3u);
  EXPECT_EQ(advance_chars(text, 0, 4), 10u);
  // Asking for more characters than remain stops at the end of the text instead of failing.
  EXPECT_EQ(advance_chars(text, 0, 100), text.size());
  // From byte 10, the eight one-byte letters b to i end at byte 18.
  EXPECT_EQ(advance_chars(text, 10, 8), 18u);
  EXPECT_EQ(last_chars_begin(text.substr(0, 10), 2), 3u);
  EXPECT_EQ(last_chars_begin("ab", 5), 0u);
  std::string long_text;
  // 1000 three-byte and 2000 two-byte characters make 7000 bytes; with "tail" that is 3004
  // characters, and the first 3000 of them end four bytes before the end.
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
  // A space, a tab and a three-byte white-space sequence end at offset 5, where "x" starts.
  EXPECT_EQ(skip_white_space(" \t\xE2\x80\xA8x", 0), 5u);
  EXPECT_EQ(white_space_before("x\xC2\xA0", 3), 2u);
  EXPECT_EQ(white_space_before("\xE2\x80\xAF", 3), 3u);
  EXPECT_EQ(white_space_before("\xE2\x80\x8B", 3), 0u);
  EXPECT_EQ(trim_white_space("\xE3\x80\x80 a b\t\xC2\x85"), "a b");
  EXPECT_EQ(trim_white_space("\xA0"), "\xA0");  // a stray continuation byte is text
}

}  // namespace
}  // namespace ingestion::text
