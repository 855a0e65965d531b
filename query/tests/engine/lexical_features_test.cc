#include "query/engine/lexical_features.h"

#include <gtest/gtest.h>

namespace query::engine {
namespace {

TEST(LexicalFeatures, WorkedSets) {
  struct Case {
    const char* text;
    FeatureSet features;
  };
  const Case kCases[] = {
      {"Graph-based RAG, 2024!", {"graph", "based", "rag", "2024"}},
      {"snake_case", {"snake_case"}},
      {"don't", {"don", "t"}},
      {"Café au lait", {"café", "au", "lait", "ca", "af", "fé"}},
      {"知識グラフ", {"知識グラフ", "知識", "識グ", "グラ", "ラフ"}},
      {"知識", {"知識"}},  // two characters give no pairs
      {"", {}},
      {"?!... ---", {}},
      {"ΟΔΟΣ", {"οδοσ", "οδ", "δο", "οσ"}},  // each character lower-cased alone: no final sigma
      // One character may lower-case to two; the combining dot above is not a word character.
      {"\xC4\xB0stanbul", {"i", "stanbul"}},
      {"x\xFFy", {"x", "y"}},  // an ill-formed byte separates words
      {"Ⅻ ½ ٣", {"ⅻ", "½", "٣"}},  // Nl, No and Nd characters are word characters
      {"a a a", {"a"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(lexical_features(c.text), c.features);
  }
}

TEST(LexicalOverlap, CommonOverLarger) {
  EXPECT_FLOAT_EQ(lexical_overlap({"a", "b"}, {"a", "b", "c", "d"}), 0.5f);
  EXPECT_EQ(lexical_overlap({"a", "b"}, {"a", "b"}), 1.0f);
  EXPECT_EQ(lexical_overlap({}, {"a"}), 0.0f);
  EXPECT_EQ(lexical_overlap(lexical_features("???"), lexical_features("???")), 0.0f);
  EXPECT_EQ(lexical_overlap({"a", "b", "c"}, {"c"}), 1.0f / 3.0f);
}

TEST(WordTokens, KeepsCaseAndPairsFromTwoCharacters) {
  EXPECT_EQ(word_tokens("Graph-RAG_v2 rocks!"), (FeatureSet{"Graph", "RAG_v2", "rocks"}));
  EXPECT_EQ(word_tokens("知識網"), (FeatureSet{"知識網", "知識", "識網"}));
  EXPECT_EQ(word_tokens("知識"), (FeatureSet{"知識"}));  // its one pair is the word itself
  EXPECT_EQ(word_tokens("é"), (FeatureSet{"é"}));
}

}  // namespace
}  // namespace query::engine
