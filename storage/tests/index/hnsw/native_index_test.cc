// The checks around usearch's removes and renames: a key the index holds is removed or moved
// completely, or the call is an error; never a silent "not held".
#include "index/hnsw/native_index.h"

#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "storage/testing/brute_force.h"

namespace storage::index::hnsw {
namespace {

constexpr std::size_t kDims = 4;

NativeIndex index_with(std::initializer_list<std::uint64_t> keys) {
  auto made = NativeIndex::create(kDims);
  EXPECT_TRUE(made.has_value());
  EXPECT_TRUE(made->reserve(16, 4).has_value());
  std::mt19937 rng(7);
  for (const std::uint64_t key : keys) {
    const std::vector<float> v = storage::testing::random_vector(rng, kDims);
    EXPECT_TRUE(made->add(key, v, 0).has_value());
  }
  return std::move(*made);
}

TEST(NativeIndex, RemoveTellsHeldFromNotHeld) {
  NativeIndex index = index_with({1, 2});
  EXPECT_EQ(index.remove(1), NativeIndex::Result<bool>(true));
  EXPECT_FALSE(index.contains(1));
  EXPECT_EQ(index.remove(1), NativeIndex::Result<bool>(false));
  EXPECT_EQ(index.remove(9), NativeIndex::Result<bool>(false));
  EXPECT_EQ(index.size(), 1u);
}

TEST(NativeIndex, ARenameThatCannotCompleteIsAnErrorAndMovesNothing) {
  NativeIndex index = index_with({1, 2});
  std::vector<float> before(kDims);
  ASSERT_TRUE(index.get(1, before));
  EXPECT_FALSE(index.rename(1, 2).has_value());  // the new key is taken
  EXPECT_FALSE(index.rename(7, 8).has_value());  // the old key is not held
  EXPECT_TRUE(index.contains(1));
  EXPECT_TRUE(index.contains(2));
  EXPECT_FALSE(index.contains(8));

  ASSERT_TRUE(index.rename(1, 3).has_value());
  std::vector<float> after(kDims);
  EXPECT_FALSE(index.contains(1));
  ASSERT_TRUE(index.get(3, after));
  EXPECT_EQ(after, before);
  EXPECT_EQ(index.size(), 2u);
}

}  // namespace
}  // namespace storage::index::hnsw
