/*
 * Checks two text helpers against expected outputs: trim_white_space over a case table, each case
 * traced by name so a failure names it, and fill's substitution of placeholders.
 */
#include <gtest/gtest.h>

#include "core/text/fill.h"
#include "core/text/white_space.h"

namespace core::text {
namespace {

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    const char* name;
    std::string_view input;
    std::string_view trimmed;
  };
  // White_Space is removed only at the ends, so a zero width space or ill-formed bytes at an end
  // stop the trim and come back unchanged.
  constexpr Case kCases[] = {
      {"ascii", " \t\r\nlocal \x0B\x0C", "local"},
      {"inner kept", " a b ", "a b"},
      {"only spaces", "   ", ""},
      {"empty", "", ""},
      {"no-break and ideographic", "\xC2\xA0local\xE3\x80\x80", "local"},
      {"next line and en quad", "\xC2\x85\xE2\x80\x80x\xE2\x80\x8A", "x"},
      {"zero width space is not white space", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      {"invalid bytes are text", "\xFF \xE2\x80", "\xFF \xE2\x80"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_white_space(c.input), c.trimmed);
  }
}

TEST(Fill, ReplacesPlaceholdersInOrder) {
  EXPECT_EQ(fill("a {} b {}", {"1", "2"}), "a 1 b 2");
  // The argument "{}" is inserted as written and not scanned again, and the second placeholder,
  // which has no argument, stays in the output.
  EXPECT_EQ(fill("x {} y {}", {"{}"}), "x {} y {}");
  EXPECT_EQ(fill("plain", {"1"}), "plain");
}

}  // namespace
}  // namespace core::text
