#include "query/engine/summary_features.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "query/engine/answer_synthesis.h"

namespace query::engine {
namespace {

using storage::community::CommunitySummary;

std::vector<CommunitySummary> summaries() {
  return {{.text = "L0-C0: 2 nodes; Graph databases | ΣΟΦΙΑ", .id = 0},
          {.text = "L0-C1: 1 nodes; cooking", .id = 1},
          {.text = "L0-C2: 2 nodes; graph theory | 知識網", .id = 2},
          {.text = "", .id = 3},
          {.text = "L0-C0: 2 nodes; Graph databases | ΣΟΦΙΑ", .id = 4}};  // a repeated text
}

// Ranking from cached features, on the first call and on later calls, gives what ranking the
// texts afresh gives, score for score.
TEST(SummaryFeatureCache, RankingFromCachedFeaturesMatchesRankingTheTexts) {
  SummaryFeatureCache cache;
  const std::vector<CommunitySummary> s = summaries();
  for (const char* query : {"graph 知識", "Σοφια databases", "", "nothing here"}) {
    const auto expected = rerank_summaries(query, s);
    for (int round = 0; round < 2; ++round) {
      const auto features = cache.features_of(s);
      ASSERT_EQ(features.size(), s.size());
      for (std::size_t i = 0; i < s.size(); ++i) EXPECT_EQ(*features[i], summary_features(s[i].text));
      const auto ranked = rerank_summaries(query, s, features);
      ASSERT_EQ(ranked.size(), expected.size());
      for (std::size_t i = 0; i < ranked.size(); ++i) {
        EXPECT_EQ(ranked[i].first, expected[i].first) << query << " at " << i;
        EXPECT_EQ(ranked[i].second, expected[i].second) << query << " at " << i;
      }
    }
  }
  EXPECT_EQ(cache.entries(), 4u);  // one per distinct text
}

// The cache stays within its bound: past it, it starts afresh, and features handed out before
// stay valid.
TEST(SummaryFeatureCache, StaysWithinItsBound) {
  constexpr std::size_t kBound = 4096;
  SummaryFeatureCache cache(kBound);
  std::vector<CommunitySummary> s(1);
  for (std::uint64_t w = 0; w < 8; ++w) s[0].text += "word" + std::to_string(w) + " ";
  const auto first = cache.features_of(s);
  const FeatureSet kept = *first[0];
  std::size_t most = 0;
  for (int i = 0; i < 40; ++i) {
    s[0].text[0] = static_cast<char>('a' + i % 26);  // a new text each round
    s[0].text[1] = static_cast<char>('a' + i / 26);
    (void)cache.features_of(s);
    most = std::max(most, cache.bytes());
  }
  EXPECT_GT(most, kBound / 2);
  EXPECT_LE(most, kBound);
  EXPECT_LT(cache.entries(), 40u);
  EXPECT_EQ(*first[0], kept);

  // An entry larger than the bound is computed but never kept.
  std::vector<CommunitySummary> huge(1);
  for (std::uint64_t w = 0; w < 200; ++w) huge[0].text += "w" + std::to_string(w) + " ";
  const auto features = cache.features_of(huge);
  EXPECT_EQ(*features[0], summary_features(huge[0].text));
  EXPECT_LE(cache.bytes(), kBound);
}

}  // namespace
}  // namespace query::engine
