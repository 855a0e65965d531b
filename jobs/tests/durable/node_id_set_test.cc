/*
 * Tests NodeIdSet as a set of 64-bit ids against explicit edge values and against std::set as a
 * model over thousands of random and evenly spaced inserts.
 */
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "jobs/durable/node_id_set.h"

namespace jobs::durable {
namespace {

TEST(NodeIdSetTest, HoldsWhatWasInsertedAndNothingElse) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Covers 0, both ends of the range, the top bit alone and multiples of 64.
  const std::vector<std::uint64_t> ids = {0, 1, 2, kMax, kMax - 1, 1ULL << 63, 64, 128};
  NodeIdSet set;
  for (const std::uint64_t id : ids) EXPECT_FALSE(set.contains(id)) << id;
  for (const std::uint64_t id : ids) set.insert(id);
  for (const std::uint64_t id : ids) set.insert(id);  // again: no change
  // Re-inserting every id leaves the count at the number of distinct ids.
  EXPECT_EQ(set.size(), ids.size());
  for (const std::uint64_t id : ids) EXPECT_TRUE(set.contains(id)) << id;
  // Neighbours of stored ids, which must still read as absent.
  const std::vector<std::uint64_t> absent = {3, 65, kMax - 2, (1ULL << 63) + 1};
  for (const std::uint64_t id : absent) EXPECT_FALSE(set.contains(id)) << id;
}

TEST(NodeIdSetTest, AgreesWithAnOrderedSetAcrossGrowth) {
  // Random ids, as chunk node ids are, and runs of neighbours, which a weak spread would pile up.
  std::mt19937_64 rng(7);
  std::set<std::uint64_t> model;
  NodeIdSet set;
  for (int i = 0; i < 20'000; ++i) {
    // Even steps insert random ids; odd steps insert i·4096, e.g. 4096, 12288, 20480.
    const std::uint64_t id = i % 2 == 0 ? rng() : static_cast<std::uint64_t>(i) * 4096;
    set.insert(id);
    model.insert(id);
  }
  EXPECT_EQ(set.size(), model.size());
  for (const std::uint64_t id : model) ASSERT_TRUE(set.contains(id)) << id;
  // Fresh probes from the same generator, checked for agreement with the model whichever way it
  // answers.
  for (int i = 0; i < 20'000; ++i) {
    const std::uint64_t probe = rng();
    EXPECT_EQ(set.contains(probe), model.contains(probe)) << probe;
  }
}

}  // namespace
}  // namespace jobs::durable
