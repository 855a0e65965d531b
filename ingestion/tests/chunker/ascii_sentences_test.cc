#include "chunker/ascii_sentences.h"

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

namespace ingestion::chunker {
namespace {

// Every sentence boundary of `text` as the segmentation library finds it.
std::vector<bool> library_boundaries(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createSentenceInstance(icu::Locale::getRoot(), status));
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status);
  it->setText(ut, status);
  utext_close(ut);
  EXPECT_TRUE(U_SUCCESS(status));
  std::vector<bool> out(text.size() + 1, false);
  for (std::int32_t b = it->first(); b != icu::BreakIterator::DONE; b = it->next()) out[static_cast<std::size_t>(b)] = true;
  return out;
}

// The finder must agree with the library on every window of many random texts made of the
// characters the sentence rules care about.
TEST(AsciiSentences, AgreesWithTheSegmentationLibrary) {
  static constexpr std::string_view kAlphabet = "aazzAZ0. .. !?,;:-'\")([]\n\r\t\v\f#_";
  std::mt19937 rng(20240611);
  std::size_t undecided = 0;
  std::size_t decided = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const std::size_t len = 2 + rng() % 40;
    for (std::size_t i = 0; i < len; ++i) text += kAlphabet[rng() % kAlphabet.size()];
    const std::vector<bool> truth = library_boundaries(text);
    for (std::size_t lo = 0; lo + 1 < text.size(); ++lo) {
      for (std::size_t hi = lo + 1; hi < text.size(); ++hi) {
        const AsciiSentenceCut cut = ascii_last_sentence_boundary(text, lo, hi);
        if (!cut.decided) {
          ++undecided;
          continue;
        }
        ++decided;
        std::optional<std::size_t> expected;
        for (std::size_t b = hi; b > lo; --b) {
          if (truth[b]) {
            expected = b;
            break;
          }
        }
        ASSERT_EQ(cut.boundary, expected) << "text \"" << text << "\" lo " << lo << " hi " << hi;
      }
    }
  }
  EXPECT_EQ(undecided, 0u);
  EXPECT_GT(decided, 0u);
}

TEST(AsciiSentences, LeavesNonAsciiContextToTheLibrary) {
  EXPECT_FALSE(ascii_last_sentence_boundary("Ab\xE3\x80\x82 Cd ef", 1, 8).decided);  // ideographic full stop
  EXPECT_FALSE(ascii_last_sentence_boundary("x. \xC3\xA9t\xC3\xA9 y", 1, 4).decided);  // SB8 looks at é
  const AsciiSentenceCut plain = ascii_last_sentence_boundary("One. Two. Three", 0, 12);
  ASSERT_TRUE(plain.decided);
  EXPECT_EQ(plain.boundary, 10u);
}

TEST(AsciiSentences, LeavesATerminatorFarBeforeTheWindowToTheLibrary) {
  const std::string run = "a." + std::string(300, ')') + " B c";
  // The closing marks right before the window are read back to the stop only while it is near.
  const AsciiSentenceCut near = ascii_last_sentence_boundary(run, 40, 60);
  ASSERT_TRUE(near.decided);
  EXPECT_EQ(near.boundary, std::nullopt);
  EXPECT_FALSE(ascii_last_sentence_boundary(run, 250, 270).decided);
  // A window as wide as the distance still reaches the stop and finds the break after the spaces.
  const AsciiSentenceCut wide = ascii_last_sentence_boundary(run, 151, 303);
  ASSERT_TRUE(wide.decided);
  EXPECT_EQ(wide.boundary, 303u);
  EXPECT_LT(wide.steps, 400u);
}

}  // namespace
}  // namespace ingestion::chunker
