/*
 * Checks the two keyword spotters directly, without a registry: output in table order,
 * case-insensitive substring matching, one entity per keyword however often it occurs, and exact
 * confidence values.
 */
#include "slm/lightweight/keyword_extractors.h"

#include <bit>
#include <cstdint>

#include <gtest/gtest.h>


namespace slm::lightweight {
namespace {

using extractor::ExtractedEntity;

// value() throws if an extractor ever returns an error, so the test fails at the call rather than
// on a later comparison.
std::vector<ExtractedEntity> triplex(std::string_view text) { return TriplexLiteExtractor{}.extract(text).value(); }
std::vector<ExtractedEntity> glm(std::string_view text) { return GlmFlashLiteExtractor{}.extract(text).value(); }

std::vector<std::string> texts(const std::vector<ExtractedEntity>& entities) {
  std::vector<std::string> out;
  for (const auto& e : entities) out.push_back(e.text);
  return out;
}

TEST(TriplexLiteExtractor, FollowsTableOrderAndFindsKeywordsInsideWords) {
  // "trusted" supplies rust and "ACQUIRED" matches after lower-casing, while the text's order of
  // startup before company gives way to table order.
  const auto found = triplex("A trusted startup was ACQUIRED by a company.");
  const std::vector<ExtractedEntity> expected = {
      {"acquired", "RelationSignal", 0.86f},
      {"company", "EntityHint", 0.82f},
      {"startup", "EntityHint", 0.82f},
      {"rust", "TechnicalTopic", 0.8f},
  };
  EXPECT_EQ(found, expected);
}

TEST(KeywordExtractors, ConfidencesHaveTheirExactBits) {
  const auto t = triplex("merged organization rust");
  ASSERT_EQ(t.size(), 3u);
  // Comparing bit patterns rather than float values catches any change to the stored constants.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(t[0].confidence), 0x3F5C28F6u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(t[1].confidence), 0x3F51EB85u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(t[2].confidence), 0x3F4CCCCDu);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(glm("graph").at(0).confidence), 0x3F570A3Du);
}

TEST(GlmFlashLiteExtractor, MatchesSubstringsAndCapitalsOnce) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> expected;
  };
  // "indexes" and "reindexing" give index once, "databases" gives database and "graphs" gives
  // graph, listed in table order graph, database, index.
  const Case cases[] = {
      {"substrings", "indexes and reindexing of databases in graphs", {"graph", "database", "index"}},
      {"capitals", "GRAPH and Vector", {"graph", "vector"}},
      {"repeats", "query query QUERY", {"query"}},
      {"empty", "", {}},
      {"none", "nothing to see here", {}},
      {"non-ASCII around", "ΣΊΣΥΦΟΣ QUERY über GRAPH", {"graph", "query"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(texts(glm(c.text)), c.expected);
  }
}

TEST(KeywordExtractors, EachSeesOnlyItsOwnTable) {
  const auto g = glm("a query over the graph");
  const std::vector<ExtractedEntity> expected = {{"graph", "TechnicalTopic", 0.84f},
                                                 {"query", "TechnicalTopic", 0.84f}};
  EXPECT_EQ(g, expected);
  EXPECT_TRUE(triplex("a query over the graph").empty());
  // "unmerged" contains "merged", so a word that negates a keyword still matches it.
  EXPECT_EQ(texts(triplex("unmerged")), std::vector<std::string>{"merged"});
}

}  // namespace
}  // namespace slm::lightweight
