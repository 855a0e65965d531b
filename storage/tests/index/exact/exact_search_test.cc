#include "storage/index/exact/exact_search.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "storage/index/hnsw/hnsw_index.h"
#include "storage/testing/brute_force.h"

namespace storage::index::exact {
namespace {

using storage::testing::random_vector;

// Stored vectors: ids from 1, some with another length, some repeated so that ties occur.
struct Store {
  std::vector<std::vector<float>> vectors;
  std::vector<IdVector> items;

  Store(std::size_t count, std::size_t dimensions, std::uint32_t seed) {
    std::mt19937 rng(seed);
    vectors.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      if (i % 97 == 5) {
        vectors.push_back(random_vector(rng, dimensions + 1));
      } else if (i % 31 == 7) {
        vectors.push_back(vectors[i - 1]);  // same vector, another id: a tie broken by id
      } else {
        vectors.push_back(random_vector(rng, dimensions));
      }
    }
    // Ids out of order, so that the id tie-break is not the input order.
    for (std::size_t i = 0; i < count; ++i) items.emplace_back((i * 7919) % count + 1, vectors[i]);
  }
};

// The exact answer matches brute force: the same ids in the same order, except that ids whose
// distances lie within the kernel's rounding may swap; the scores agree to that rounding.
void expect_matches(const std::vector<ScoredId>& got, const std::vector<ScoredId>& want) {
  ASSERT_EQ(got.size(), want.size());
  constexpr float kRounding = 1e-5f;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i].second, want[i].second, kRounding) << "rank " << i;
    if (got[i].first != want[i].first) {
      EXPECT_NEAR(want[i].second, std::ranges::find(want, got[i].first, &ScoredId::first)->second, 2 * kRounding)
          << "rank " << i << " holds an id brute force ranks elsewhere";
    }
    if (i > 0) {
      EXPECT_GE(got[i - 1].second, got[i].second);
    }
  }
}

TEST(ExactSearchTest, MatchesBruteForce) {
  struct Case {
    const char* name;
    std::size_t count;
    std::size_t dimensions;
    std::size_t k;
    bool filtered;
  };
  // The larger cases exceed the single-thread limit and are split over the pool.
  constexpr Case kCases[] = {
      {"small", 50, 8, 10, false},           {"k above count", 50, 8, 80, false},
      {"small filtered", 300, 16, 7, true},  {"split", 6000, 768, 25, false},
      {"split filtered", 6000, 768, 25, true}, {"split k of one", 6000, 768, 1, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Store store(c.count, c.dimensions, 17);
    std::mt19937 rng(99);
    const std::vector<float> query = random_vector(rng, c.dimensions);
    IdFilter keep;
    if (c.filtered) keep = [](std::uint64_t id) { return id % 3 == 0; };
    expect_matches(exact_search(store.items, query, c.k, keep), testing::brute_force_search(store.items, query, c.k, keep));
  }
}

TEST(ExactSearchTest, TiesGoToTheSmallerIdAndEqualVectorsScoreAlike) {
  const std::vector<float> a = {1.0f, 2.0f, 3.0f};
  const std::vector<float> b = {3.0f, 2.0f, 1.0f};
  const std::vector<IdVector> items = {{9, a}, {4, b}, {2, a}, {7, a}};
  const auto found = exact_search(items, a, 3);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].first, 2u);
  EXPECT_EQ(found[1].first, 7u);
  EXPECT_EQ(found[2].first, 9u);
  EXPECT_EQ(found[0].second, found[2].second);
}

TEST(ExactSearchTest, NothingForEmptyQueryZeroKOrNoVectorOfTheLength) {
  const std::vector<float> a = {1.0f, 0.0f};
  const std::vector<IdVector> items = {{1, a}};
  EXPECT_TRUE(exact_search(items, {}, 3).empty());
  EXPECT_TRUE(exact_search(items, a, 0).empty());
  EXPECT_TRUE(exact_search({}, a, 3).empty());
  const std::vector<float> longer = {1.0f, 0.0f, 0.0f};
  EXPECT_TRUE(exact_search(items, longer, 3).empty());
}

// The index and the exact search measure with one kernel: a hit of both has one score, and the
// exact answer is never worse than the index's at any rank.
TEST(ExactSearchTest, ScoresEqualTheIndexScoresAndRankNoWorse) {
  const Store store(3000, 64, 5);
  hnsw::HnswIndex index;
  std::vector<IdVector> same_length;
  for (const auto& [id, v] : store.items) {
    if (v.size() != 64) continue;
    index.insert(id, v);
    same_length.push_back({id, v});
  }
  std::mt19937 rng(3);
  for (int q = 0; q < 5; ++q) {
    const std::vector<float> query = random_vector(rng, 64);
    const auto approximate = index.search(query, 20);
    const auto exact = exact_search(same_length, query, 20);
    ASSERT_EQ(exact.size(), approximate.size());
    const auto all = exact_search(same_length, query, same_length.size());
    for (std::size_t i = 0; i < exact.size(); ++i) {
      EXPECT_GE(exact[i].second, approximate[i].second);
      const auto it = std::ranges::find(all, approximate[i].first, &ScoredId::first);
      ASSERT_NE(it, all.end());
      EXPECT_EQ(it->second, approximate[i].second);
    }
  }
}

}  // namespace
}  // namespace storage::index::exact
