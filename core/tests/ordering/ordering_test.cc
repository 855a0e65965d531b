/*
 * Tests the ordering helpers. sort_candidates orders by target, then relation bytes, keeping equal
 * keys in input order. score_ranks_before stays a strict weak ordering on floats even with NaN.
 * sort_scored_ids puts higher scores first, breaks score ties by ascending id, and puts NaN scores
 * last, also by id.
 */
#include "core/ordering/ordering.h"

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace core::ordering {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct Candidate {
  std::string relation;
  std::uint64_t target = 0;
  float weight = 0.0f;
};

// Renders each candidate as target:relation@weight, with six decimals from std::to_string, so a
// whole order compares at once.
std::vector<std::string> order_of(const std::vector<Candidate>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) {
    out.push_back(std::to_string(c.target) + ":" + c.relation + "@" + std::to_string(c.weight));
  }
  return out;
}

TEST(SortCandidates, TargetThenRelationBytesWeightIgnored) {
  std::vector<Candidate> cs = {
      {"mentions", 9, 0.1f}, {"b", 2, 0.9f}, {"ab", 2, 0.5f}, {"a", 2, 0.2f},
      {"\xC3\xA9", 1, 0.0f},  // a byte above 0x7F sorts after every ASCII byte
      {"z", 1, 3.0f},         {"", 1, 1.0f},
  };
  // Weights are ignored: within target 1 the empty relation comes first, then "z", then the
  // relation opening with a byte above 0x7F.
  sort_candidates(cs);
  EXPECT_EQ(order_of(cs), (std::vector<std::string>{
                              "1:@1.000000", "1:z@3.000000", "1:\xC3\xA9@0.000000", "2:a@0.200000",
                              "2:ab@0.500000", "2:b@0.900000", "9:mentions@0.100000"}));
}

TEST(SortCandidates, IsStableForEqualKeys) {
  std::vector<Candidate> cs = {{"r", 5, 3.0f}, {"r", 4, 0.0f}, {"r", 5, 1.0f}, {"r", 5, 2.0f}};
  // The three target-5 candidates keep their input weight order 3, 1, 2.
  sort_candidates(cs);
  EXPECT_EQ(order_of(cs), (std::vector<std::string>{"4:r@0.000000", "5:r@3.000000", "5:r@1.000000",
                                                    "5:r@2.000000"}));
}

TEST(ScoreRanksBefore, IsAStrictWeakOrderingWithNaN) {
  // Covers both NaN signs, both zero signs, the infinities and a repeated 0.5. Every triple is
  // checked for irreflexivity, transitivity and transitive equivalence.
  const std::vector<float> values = {kNaN, -kNaN, 1.0f, -1.0f, 0.0f, -0.0f, kInf, -kInf, 0.5f, 0.5f};
  for (float a : values) {
    EXPECT_FALSE(score_ranks_before(a, a));
    for (float b : values) {
      for (float c : values) {
        if (score_ranks_before(a, b) && score_ranks_before(b, c)) {
          EXPECT_TRUE(score_ranks_before(a, c));
        }
        const bool ab_equiv = !score_ranks_before(a, b) && !score_ranks_before(b, a);
        const bool bc_equiv = !score_ranks_before(b, c) && !score_ranks_before(c, b);
        const bool ac_equiv = !score_ranks_before(a, c) && !score_ranks_before(c, a);
        if (ab_equiv && bc_equiv) {
          EXPECT_TRUE(ac_equiv) << a << " " << b << " " << c;
        }
      }
    }
  }
}

TEST(SortScoredIds, ScoreDescendingTiesByIdNaNLastById) {
  std::vector<ScoredId> s = {{7, 0.5f}, {3, kNaN}, {1, 0.5f}, {9, 0.9f}, {2, kNaN},
                             {4, -0.0f}, {5, 0.0f}, {8, -kInf}, {6, kInf}};
  sort_scored_ids(s);
  std::vector<std::uint64_t> ids;
  for (const auto& [id, score] : s) ids.push_back(id);
  // The order is +inf, 0.9, then 0.5 for ids 1 and 7, then -0.0 and 0.0. These tie, so id 4 comes
  // before 5, then -inf, then the NaN ids 2 and 3.
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{6, 9, 1, 7, 4, 5, 8, 2, 3}));
}

TEST(SortScoredIds, RandomListsWithNaNComeOutTotallyOrdered) {
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> pick(0, 9);
  for (int round = 0; round < 200; ++round) {
    std::vector<ScoredId> s;
    // Lists have 1 to 40 items; about 30% of scores are NaN and the rest run from 0.3 to 0.9.
    const std::size_t n = 1 + static_cast<std::size_t>(round % 40);
    for (std::size_t i = 0; i < n; ++i) {
      const int p = pick(rng);
      const float score = p < 3 ? kNaN : static_cast<float>(p) / 10.0f;
      // Adding i, which stays below 100, keeps ids distinct within a round, so equal scores must
      // come out in strictly ascending id.
      s.emplace_back(static_cast<std::uint64_t>(pick(rng) * 100) + i, score);
    }
    sort_scored_ids(s);
    for (std::size_t i = 1; i < s.size(); ++i) {
      const auto& [id_a, a] = s[i - 1];
      const auto& [id_b, b] = s[i];
      // No element may rank before the one ahead of it.
      ASSERT_FALSE(score_ranks_before(b, a)) << "round " << round << " at " << i;
      if (!score_ranks_before(a, b)) {
        ASSERT_LT(id_a, id_b) << "round " << round << " at " << i;
      }
    }
  }
}

}  // namespace
}  // namespace core::ordering
