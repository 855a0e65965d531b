#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "core/model/node_id_set.h"

namespace core::model {
namespace {

TEST(NodeIdSetTest, HoldsWhatWasInsertedAndNothingElse) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::vector<std::uint64_t> ids = {0, 1, 2, kMax, kMax - 1, 1ULL << 63, 64, 128};
  NodeIdSet set;
  for (const std::uint64_t id : ids) EXPECT_FALSE(set.contains(id)) << id;
  for (const std::uint64_t id : ids) set.insert(id);
  for (const std::uint64_t id : ids) set.insert(id);  // again: no change
  EXPECT_EQ(set.size(), ids.size());
  for (const std::uint64_t id : ids) EXPECT_TRUE(set.contains(id)) << id;
  const std::vector<std::uint64_t> absent = {3, 65, kMax - 2, (1ULL << 63) + 1};
  for (const std::uint64_t id : absent) EXPECT_FALSE(set.contains(id)) << id;
}

TEST(NodeIdSetTest, AgreesWithAnOrderedSetAcrossGrowth) {
  // Random ids, as chunk node ids are, and runs of neighbours, which a weak spread would pile up.
  std::mt19937_64 rng(7);
  std::set<std::uint64_t> model;
  NodeIdSet set;
  for (int i = 0; i < 20'000; ++i) {
    const std::uint64_t id = i % 2 == 0 ? rng() : static_cast<std::uint64_t>(i) * 4096;
    set.insert(id);
    model.insert(id);
  }
  EXPECT_EQ(set.size(), model.size());
  for (const std::uint64_t id : model) ASSERT_TRUE(set.contains(id)) << id;
  for (int i = 0; i < 20'000; ++i) {
    const std::uint64_t probe = rng();
    EXPECT_EQ(set.contains(probe), model.contains(probe)) << probe;
  }
}

// Inserts and erases at random, mostly among a few thousand ids so that runs of neighbouring slots
// form and are cut; after each step the set holds what an ordered set holds, and iterates over it.
TEST(NodeIdSetTest, AgreesWithAnOrderedSetUnderErasure) {
  std::mt19937_64 rng(11);
  std::set<std::uint64_t> model;
  NodeIdSet set;
  for (const std::uint64_t id : set) ADD_FAILURE() << "an empty set iterates over " << id;
  for (int step = 0; step < 60'000; ++step) {
    const std::uint64_t id = rng() % 4 == 0 ? rng() : rng() % 3'000;
    if (rng() % 3 == 0) {
      set.erase(id);
      model.erase(id);
    } else {
      set.insert(id);
      model.insert(id);
    }
    if (step % 6'000 != 0) continue;
    ASSERT_EQ(set.size(), model.size());
    for (const std::uint64_t held : model) ASSERT_TRUE(set.contains(held)) << held;
    EXPECT_EQ(std::set<std::uint64_t>(set.begin(), set.end()), model);
  }
  for (std::uint64_t id = 0; id < 3'000; ++id) EXPECT_EQ(set.contains(id), model.contains(id)) << id;
  for (const std::uint64_t id : std::set<std::uint64_t>(model)) {
    set.erase(id);
    set.erase(id);  // again: no change
  }
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(set.begin(), set.end());
}

// The id 0, which the table keeps aside, is inserted, iterated over, copied and erased like any.
TEST(NodeIdSetTest, IdZeroIsAnIdLikeAnyOther) {
  NodeIdSet set;
  set.insert(0);
  EXPECT_EQ(std::vector<std::uint64_t>(set.begin(), set.end()), std::vector<std::uint64_t>{0});
  set.insert(5);
  const NodeIdSet copy = set;
  set.erase(0);
  EXPECT_EQ(std::vector<std::uint64_t>(set.begin(), set.end()), std::vector<std::uint64_t>{5});
  EXPECT_EQ(std::set<std::uint64_t>(copy.begin(), copy.end()), (std::set<std::uint64_t>{0, 5}));
  EXPECT_EQ(copy.size(), 2u);
}

}  // namespace
}  // namespace core::model
