// The checks around usearch's removes and renames: a key the index holds is removed or moved
// completely, or the call is an error; never a silent "not held". Removed entries are parked: out
// of everything but the graph until an add reclaims their slot, noting what they linked to.
#include "index/hnsw/native_index.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "storage/testing/brute_force.h"

namespace storage::index::hnsw {
namespace {

constexpr std::size_t kDims = 4;

// The vector index_with gives `key`.
std::vector<float> vector_of(std::uint64_t key) {
  std::mt19937 rng(static_cast<std::uint32_t>(key));
  return storage::testing::random_vector(rng, kDims);
}

NativeIndex index_with(std::initializer_list<std::uint64_t> keys) {
  auto made = NativeIndex::create(kDims);
  EXPECT_TRUE(made.has_value());
  EXPECT_TRUE(made->reserve(16, 4).has_value());
  for (const std::uint64_t key : keys) EXPECT_TRUE(made->add(key, vector_of(key), 0).has_value());
  return std::move(*made);
}

std::vector<std::uint64_t> found_keys(const NativeIndex& index, std::uint64_t query_key) {
  std::vector<std::uint64_t> keys;
  const auto found = index.search(vector_of(query_key), 16);
  EXPECT_TRUE(found.has_value());
  for (const auto& [key, distance] : found.value_or(std::vector<NativeIndex::Match>{})) keys.push_back(key);
  std::ranges::sort(keys);
  return keys;
}

std::vector<std::byte> form_of(const NativeIndex& index) {
  std::vector<std::byte> form;
  EXPECT_TRUE(index
                  .save([&form](std::span<const std::byte> piece) {
                    form.insert(form.end(), piece.begin(), piece.end());
                    return true;
                  })
                  .has_value());
  return form;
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

TEST(NativeIndex, RemovedEntryStaysInTheGraphOnlyUntilAnAddReclaimsItsSlot) {
  NativeIndex index = index_with({1, 2, 3});
  ASSERT_EQ(index.remove(2), NativeIndex::Result<bool>(true));
  std::vector<float> out(kDims);
  EXPECT_FALSE(index.contains(2));
  EXPECT_FALSE(index.get(2, out));
  EXPECT_TRUE(index.in_graph(2));
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(index.reclaimable(), 1u);
  EXPECT_EQ(found_keys(index, 2), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(index.remove(2), NativeIndex::Result<bool>(false));

  ASSERT_TRUE(index.add(4, vector_of(4), 0).has_value());
  EXPECT_FALSE(index.in_graph(2));
  EXPECT_EQ(index.reclaimable(), 0u);
  EXPECT_EQ(index.capacity_for(1), 4u);  // the slot was reused
  const std::vector<NativeIndex::Reclaimed> reclaimed = index.take_reclaimed();
  ASSERT_EQ(reclaimed.size(), 1u);
  EXPECT_EQ(reclaimed[0].vector, vector_of(2));
  std::vector<std::uint64_t> heads = reclaimed[0].heads;
  std::ranges::sort(heads);
  EXPECT_EQ(heads, (std::vector<std::uint64_t>{1, 3}));
  EXPECT_TRUE(index.take_reclaimed().empty());
  EXPECT_EQ(found_keys(index, 4), (std::vector<std::uint64_t>{1, 3, 4}));
}

TEST(NativeIndex, AddOfAParkedKeyTakesItsOwnSlotAndARenameOntoOneFreesIt) {
  NativeIndex index = index_with({1, 2, 3, 4});
  ASSERT_TRUE(index.remove(1).value());
  ASSERT_TRUE(index.remove(2).value());
  ASSERT_TRUE(index.add(1, vector_of(5), 0).has_value());
  EXPECT_TRUE(index.in_graph(2));
  EXPECT_EQ(index.reclaimable(), 1u);
  EXPECT_EQ(index.take_reclaimed().at(0).vector, vector_of(1));

  // Key 2 is parked; an entry moving to it takes the key, and the parked entry's slot waits,
  // noted, for the next add.
  ASSERT_TRUE(index.rename(3, 2).has_value());
  std::vector<float> out(kDims);
  ASSERT_TRUE(index.get(2, out));
  EXPECT_EQ(out, vector_of(3));
  EXPECT_EQ(index.reclaimable(), 1u);
  ASSERT_TRUE(index.add(6, vector_of(6), 0).has_value());
  EXPECT_EQ(index.take_reclaimed().at(0).vector, vector_of(2));
  EXPECT_EQ(found_keys(index, 6), (std::vector<std::uint64_t>{1, 2, 4, 6}));
}

TEST(NativeIndex, RelinkKeepsAnEntryHeldOrParkedAndNotesWhatItLinkedTo) {
  NativeIndex index = index_with({1, 2, 3});
  ASSERT_TRUE(index.remove(3).value());
  ASSERT_TRUE(index.relink(1).has_value());
  ASSERT_TRUE(index.relink(3).has_value());
  EXPECT_TRUE(index.contains(1));
  EXPECT_FALSE(index.contains(3));
  EXPECT_TRUE(index.in_graph(3));
  EXPECT_EQ(index.take_reclaimed().size(), 2u);
  EXPECT_TRUE(index.finds_itself(3, 3, 0).value());
  EXPECT_FALSE(index.relink(9).has_value());
}

TEST(NativeIndex, FormKeepsParkedKeysAndALoadRefusesWhatItCannotTrust) {
  NativeIndex index = index_with({1, 2, 3});
  ASSERT_TRUE(index.remove(2).value());
  const std::vector<std::byte> form = form_of(index);
  auto loaded = NativeIndex::load(form, 4);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->size(), 2u);
  EXPECT_FALSE(loaded->contains(2));
  EXPECT_TRUE(loaded->in_graph(2));
  EXPECT_EQ(loaded->reclaimable(), 1u);
  EXPECT_EQ(form_of(*loaded), form);

  // The parked keys follow usearch's form: a little-endian count, then the keys.
  const std::size_t usearch_form = form.size() - 16;
  const auto with_trailer = [&](std::vector<std::uint64_t> words) {
    std::vector<std::byte> bytes(form.begin(), form.begin() + static_cast<std::ptrdiff_t>(usearch_form));
    for (const std::uint64_t word : words) {
      for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::byte>(word >> (8 * i)));
    }
    return bytes;
  };
  ASSERT_EQ(with_trailer({1, 2}), form);
  struct Bad {
    const char* name;
    std::vector<std::byte> form;
  };
  std::vector<std::byte> cut(form.begin(), form.end() - 3);
  NativeIndex freed = index_with({1, 2, 3});
  ASSERT_TRUE(freed.remove(3).value());
  ASSERT_TRUE(freed.rename(1, 3).has_value());  // the parked entry 3 gives up its slot
  const Bad bad[] = {
      {"count of none", with_trailer({0})},
      {"count past the end", with_trailer({2, 2})},
      {"key not in the index", with_trailer({1, 9})},
      {"key twice", with_trailer({2, 2, 2})},
      {"every entry parked", with_trailer({3, 1, 2, 3})},
      {"cut trailer", cut},
      {"a slot usearch freed", form_of(freed)},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    EXPECT_FALSE(NativeIndex::load(b.form, 4).has_value());
  }
}

}  // namespace
}  // namespace storage::index::hnsw
