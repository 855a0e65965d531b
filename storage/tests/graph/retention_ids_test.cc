/*
 * Checks retention_limit, which reads a node's retention property as an unsigned decimal,
 * expired_at, which decides whether a limit has passed at a given second, and RetentionIds, a set
 * of (id, limit) pairs that counts and lists the ids live at a second. The expected answers for
 * the set are built by calling expired_at on the same entries, so the set is held to the per-pair
 * rule rather than to hand-written lists. Erase, copy and move are checked on small sets.
 */
#include "storage/graph/retention_ids.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "graph/graph_builders.h"
#include "storage/graph/retention_limit.h"

namespace storage::graph {
namespace {

// The largest id and the largest limit, used to probe both ends of the range.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::vector<std::uint64_t> sorted(std::vector<std::uint64_t> ids) {
  std::ranges::sort(ids);
  return ids;
}

TEST(RetentionLimitTest, ReadsTheRetentionPropertyAsAnUnsignedDecimal) {
  struct Case {
    const char* value;  // null: no property
    std::optional<std::uint64_t> limit;
  };
  // Accepted are a leading plus and leading zeros. Rejected are a minus sign, an empty value,
  // trailing or leading other characters, and one past the largest 64-bit value, which yields no
  // limit rather than wrapping.
  constexpr Case kCases[] = {{nullptr, std::nullopt},
                             {"100", 100},
                             {"+100", 100},
                             {"007", 7},
                             {"18446744073709551615", kMax},
                             {"18446744073709551616", std::nullopt},
                             {"-5", std::nullopt},
                             {"", std::nullopt},
                             {"12x", std::nullopt},
                             {" 12", std::nullopt}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value ? c.value : "(none)");
    core::model::Node node = testing::node(1);
    if (c.value) node.properties.insert_or_assign(std::string(kRetentionProperty), c.value);
    EXPECT_EQ(retention_limit(node), c.limit);
  }
  // A node expires at its limit's second, not before.
  EXPECT_FALSE(expired_at(std::nullopt, kMax));
  // Live while the second is below the limit: 100 < 101.
  EXPECT_FALSE(expired_at(101, 100));
  EXPECT_TRUE(expired_at(100, 100));
  EXPECT_TRUE(expired_at(0, 0));
}

// Ids without a limit, with limits below, at and above the asked second, and at both ends of the
// range: each second counts and lists exactly the ids whose limit lies above it.
TEST(RetentionIdsTest, CountsAndListsTheIdsLiveAtEachSecond) {
  RetentionIds ids;
  // Covers ids 0 and kMax, limit 0 (expired even at second 0), limit kMax (expired only at kMax),
  // and two ids sharing limit 10.
  const std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> entries = {
      {1, std::nullopt}, {2, 10}, {3, 10}, {4, 20}, {5, 0}, {6, kMax}, {kMax, 10}, {0, std::nullopt}};
  for (const auto& [id, limit] : entries) ids.insert(id, limit);
  ASSERT_EQ(ids.size(), entries.size());
  // Seconds just below and at each limit. At 10, ids 2, 3, kMax and 5 have expired, leaving ids 1,
  // 4, 6 and 0 live.
  for (const std::uint64_t now : {std::uint64_t{0}, std::uint64_t{9}, std::uint64_t{10}, std::uint64_t{19},
                                  std::uint64_t{20}, kMax - 1, kMax}) {
    SCOPED_TRACE(now);
    std::vector<std::uint64_t> live;
    for (const auto& [id, limit] : entries) {
      if (!expired_at(limit, now)) live.push_back(id);
    }
    EXPECT_EQ(ids.live_count(now), live.size());
    EXPECT_EQ(sorted(ids.live_ids(now)), sorted(live));
    EXPECT_EQ(ids.any_expired(now), live.size() < entries.size());
  }
  // With no second given, every id counts as live.
  EXPECT_EQ(ids.live_count(std::nullopt), entries.size());
  EXPECT_EQ(ids.live_ids(std::nullopt).size(), entries.size());
}

TEST(RetentionIdsTest, EraseTakesTheLimitTheIdWasAddedWith) {
  RetentionIds ids;
  ids.insert(1, 10);
  ids.insert(2, std::nullopt);
  // An erase must name the id together with the limit it was inserted with.
  ids.insert(1, 10);  // present: no change
  EXPECT_EQ(ids.size(), 2u);
  ids.erase(1, 11);  // not the pair held: no change
  ids.erase(2, 10);
  EXPECT_EQ(ids.size(), 2u);
  ids.erase(1, 10);
  ids.erase(2, std::nullopt);
  EXPECT_TRUE(ids.empty());
  EXPECT_FALSE(ids.any_expired(kMax));
  EXPECT_TRUE(ids.live_ids(0).empty());
}

TEST(RetentionIdsTest, CopiesAreDeepAndMovesTakeTheContents) {
  RetentionIds ids;
  ids.insert(1, 10);
  ids.insert(2, std::nullopt);
  // Copies are independent: erasing from the copy leaves the original at two ids.
  RetentionIds copy = ids;
  copy.erase(1, 10);
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(copy.size(), 1u);

  RetentionIds moved = std::move(ids);
  // Id 1 (limit 10) and id 2 (no limit) are both live at 9, and only id 2 is live at 10.
  EXPECT_EQ(moved.live_count(9), 2u);
  EXPECT_EQ(moved.live_count(10), 1u);
  // Move assignment replaces the copy's one remaining entry with both moved entries.
  copy = std::move(moved);
  EXPECT_EQ(copy.live_count(9), 2u);
  EXPECT_EQ(sorted(copy.live_ids(10)), (std::vector<std::uint64_t>{2}));
}

}  // namespace
}  // namespace storage::graph
