/*
 * Checks that to_valid_utf8 keeps well-formed text and puts a replacement character in place of
 * each maximal ill-formed subpart, over a case table traced by name.
 */
#include "core/text/utf8.h"

#include <gtest/gtest.h>

namespace core::text {
namespace {

TEST(ToValidUtf8, ReplacesMaximalIllFormedSubparts) {
  struct Case {
    const char* name;
    std::string_view input;
    std::string_view output;
  };
  // A truncated sequence is one subpart and gets one replacement, while the surrogate, overlong
  // and out-of-range cases get one per byte.
  const Case cases[] = {
      {"ascii and multibyte kept", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"stray byte", "a\xFFz", "a\xEF\xBF\xBDz"},
      {"truncated at end", "a\xE2\x82", "a\xEF\xBF\xBD"},
      {"truncated before ascii", "\xE2\x82x", "\xEF\xBF\xBDx"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"lone continuation", "\x80", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_valid_utf8(c.input), c.output);
  }
}

}  // namespace
}  // namespace core::text
