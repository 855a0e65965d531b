#include "chunker/text_splitter.h"

#include <string>

#include <gtest/gtest.h>

#include "core/text/white_space.h"
#include "core/text/utf8.h"

namespace ingestion::chunker {
namespace {

using Pieces = std::vector<std::string_view>;

std::string without_white_space(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (const std::size_t n = core::text::white_space_at(s, i)) {
      i += n;
    } else {
      out += s[i++];
    }
  }
  return out;
}

// The splitter's promises, checked on any text: pieces in text order, 1..capacity characters;
// untrimmed pieces rebuild the text, trimmed ones are trimmed and lose only white space.
void expect_sound_pieces(std::string_view text, std::size_t capacity, Trim trim, const Pieces& pieces) {
  std::string joined;
  const char* last_end = text.data();
  for (const std::string_view p : pieces) {
    ASSERT_GE(core::text::count_chars(p), 1u);
    ASSERT_LE(core::text::count_chars(p), std::max<std::size_t>(capacity, 1));
    ASSERT_GE(p.data(), last_end);
    last_end = p.data() + p.size();
    if (trim == Trim::On) {
      EXPECT_EQ(core::text::trim_white_space(p), p);
    }
    joined += p;
  }
  if (trim == Trim::Off) {
    EXPECT_EQ(joined, text);
  } else {
    EXPECT_EQ(without_white_space(joined), without_white_space(text));
  }
}

std::string sample_text() {
  std::string text;
  for (int i = 0; i < 40; ++i) {
    text += "Paragraph " + std::to_string(i) + " starts here. It has a second sentence, with words";
    text += (i % 3 == 0) ? " and \xC3\xBC" "mlauts \xE2\x80\x94 \xF0\x9F\x98\x80 and e\xCC\x81t\xC3\xA9.\n" : ".\n";
    if (i % 4 == 0) text += "\n";
    if (i % 7 == 0) text += "\r\n\r\n\r\n";
  }
  return text;
}

TEST(SplitText, PiecesAreSoundForEveryCapacity) {
  const std::string text = sample_text();
  for (const std::size_t capacity : {0, 1, 2, 3, 7, 16, 50, 120, 400, 100000}) {
    for (const Trim trim : {Trim::Off, Trim::On}) {
      SCOPED_TRACE(testing::Message() << "capacity " << capacity << " trim " << (trim == Trim::On));
      expect_sound_pieces(text, capacity, trim, split_text(text, capacity, trim));
    }
  }
}

TEST(SplitText, CutsAtTheCoarsestBoundaryThatFits) {
  struct Case {
    const char* name;
    const char* text;
    std::size_t capacity;
    Pieces expected;
  };
  const Case cases[] = {
      {"whole text fits", "  short text  ", 20, {"short text"}},
      {"paragraphs before sentences", "Para one.\n\nPara two is here.", 15, {"Para one.", "Para two is", "here."}},
      {"longer run wins over more text", "a\n\nb\nc", 5, {"a", "b\nc"}},
      {"crlf runs", "a\r\n\r\nb\r\nc", 5, {"a", "b\r\nc"}},
      {"sentences before words", "One two. Three four five.", 12, {"One two.", "Three four", "five."}},
      {"words before characters", "alpha beta gamma", 11, {"alpha beta", "gamma"}},
      {"characters last", "abcdefg", 3, {"abc", "def", "g"}},
      {"sentences pack together", "A b. C d. E f g h i j.", 10, {"A b. C d.", "E f g h i", "j."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_text(c.text, c.capacity, Trim::On), c.expected);
  }
}

TEST(SplitText, CountsCharactersNotBytesAndKeepsGraphemesWhenTheyFit) {
  // Each "é" here is two characters: e and a combining acute accent.
  const std::string accents = "e\xCC\x81" "e\xCC\x81" "e\xCC\x81";
  EXPECT_EQ(split_text(accents, 3, Trim::On), (Pieces{"e\xCC\x81", "e\xCC\x81", "e\xCC\x81"}));
  EXPECT_EQ(split_text(accents, 4, Trim::On), (Pieces{"e\xCC\x81" "e\xCC\x81", "e\xCC\x81"}));
  // A grapheme cluster longer than the capacity is cut between its characters.
  EXPECT_EQ(split_text("e\xCC\x81", 1, Trim::On), (Pieces{"e", "\xCC\x81"}));
  // Two-byte letters: two characters per piece, never half a character.
  EXPECT_EQ(split_text("\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA4\xC3\xB6", 2, Trim::Off),
            (Pieces{"\xC3\xA4\xC3\xB6", "\xC3\xBC\xC3\xA4", "\xC3\xB6"}));
}

TEST(SplitText, EmptyAndWhiteSpaceOnlyTexts) {
  EXPECT_TRUE(split_text("", 10, Trim::On).empty());
  EXPECT_TRUE(split_text("", 10, Trim::Off).empty());
  EXPECT_TRUE(split_text(" \n\t\xC2\xA0 \r\n", 3, Trim::On).empty());
  EXPECT_EQ(split_text(" \n ", 2, Trim::Off), (Pieces{" \n", " "}));
}

TEST(SplitText, SlicedSegmentationCutsLikeWholeTextSegmentation) {
  std::string text;
  for (int i = 0; i < 30; ++i) text += sample_text().substr(0, 3000 + static_cast<std::size_t>(i));
  const SplitterOptions sliced{.whole_text_limit_bytes = 2048, .context_bytes = 256};
  for (const std::size_t capacity : {5, 60, 300}) {
    for (const Trim trim : {Trim::Off, Trim::On}) {
      SCOPED_TRACE(testing::Message() << "capacity " << capacity << " trim " << (trim == Trim::On));
      EXPECT_EQ(split_text(text, capacity, trim, sliced), split_text(text, capacity, trim));
    }
  }
}

// A run of closing marks or spaces after a full stop belongs to the sentence the stop ends, and
// every piece inside the run needs that stop to be found. The work must still grow in proportion
// to the text: doubling the run at most a little more than doubles it.
TEST(SplitText, WorkGrowsLinearlyOnLongRunsOfClosingMarks) {
  struct Case {
    const char* name;
    std::string_view unit;
    Trim trim;
  };
  const Case cases[] = {
      {"parentheses", ")", Trim::On},       {"quotes", "\"", Trim::On},
      {"brackets", "]", Trim::On},          {"braces", "}", Trim::On},
      {"spaces kept", " ", Trim::Off},      {"marks and spaces", ") ", Trim::Off},
      {"apostrophes", "'", Trim::On},
  };
  constexpr std::size_t kCapacity = 100;
  const auto run_text = [](std::string_view unit, std::size_t bytes) {
    std::string text = "a.";
    while (text.size() < bytes) text += unit;
    return text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t work[2] = {};
    for (int doubling = 0; doubling < 2; ++doubling) {
      const std::string text = run_text(c.unit, std::size_t{32 * 1024} << doubling);
      const SplitterOptions counted{.work_steps = &work[doubling]};
      const Pieces pieces = split_text(text, kCapacity, c.trim, counted);
      expect_sound_pieces(text, kCapacity, c.trim, pieces);
      // No sentence ends inside the run, so every piece but the first and the last is full.
      EXPECT_LE(pieces.size(), (text.size() + kCapacity - 1) / kCapacity + 1);
    }
    ASSERT_GT(work[0], 0u);
    EXPECT_LE(static_cast<double>(work[1]), 2.2 * static_cast<double>(work[0]));
  }
}

TEST(SplitText, IllFormedTextStaysInBounds) {
  const std::string text = "ab\xFF\xC3 cd\x80\x80\x80\x80 ef. \xF0\x9F gh\n\n\xE2";
  for (const std::size_t capacity : {1, 2, 5, 100}) {
    for (const Trim trim : {Trim::Off, Trim::On}) {
      std::size_t total = 0;
      for (const std::string_view p : split_text(text, capacity, trim)) {
        ASSERT_GE(p.data(), text.data());
        ASSERT_LE(p.data() + p.size(), text.data() + text.size());
        total += p.size();
      }
      if (trim == Trim::Off) {
        EXPECT_EQ(total, text.size());
      }
    }
  }
}

}  // namespace
}  // namespace ingestion::chunker
