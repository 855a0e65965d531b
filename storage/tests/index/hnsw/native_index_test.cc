// The checks around removes and renames: a key the index holds is removed or moved completely, or
// the call is an error; never a silent "not held". Removed entries stay in the graph as tombstones,
// out of everything else, and no add, rename or re-add ever takes their place. A re-add keeps every
// link that led to its vector, and one short of memory keeps the vector where it can and leaves a
// form that loads.
#include "index/hnsw/native_index.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/testing/failing_allocations.h"
#include "storage/archive/archive_format.h"
#include "storage/index/hnsw/usearch_metric.h"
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

TEST(NativeIndex, RemovedEntriesStayAsTombstonesAndNothingTakesTheirPlace) {
  NativeIndex index = index_with({1, 2, 3});
  ASSERT_EQ(index.remove(2), NativeIndex::Result<bool>(true));
  std::vector<float> out(kDims);
  EXPECT_FALSE(index.contains(2));
  EXPECT_FALSE(index.get(2, out));
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(index.tombstones(), 1u);
  EXPECT_EQ(found_keys(index, 2), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(index.remove(2), NativeIndex::Result<bool>(false));

  // A vector equal bit for bit to a tombstone's takes that tombstone back, links and all.
  ASSERT_TRUE(index.add(8, vector_of(2), 0).has_value());
  EXPECT_EQ(index.tombstones(), 0u);
  EXPECT_EQ(index.capacity_for(1), 4u);
  EXPECT_EQ(found_keys(index, 2), (std::vector<std::uint64_t>{1, 3, 8}));
  ASSERT_TRUE(index.remove(8).value());

  // A re-put of the removed key and a rename onto it each take a new entry or none; a re-add keeps
  // its own entry.
  ASSERT_TRUE(index.add(2, vector_of(5), 0).has_value());
  ASSERT_TRUE(index.remove(3).value());
  ASSERT_TRUE(index.rename(1, 3).has_value());
  EXPECT_EQ(index.tombstones(), 2u);
  EXPECT_EQ(index.capacity_for(1), 5u);
  ASSERT_TRUE(index.readd(3).has_value());
  EXPECT_EQ(index.tombstones(), 2u);
  EXPECT_EQ(index.capacity_for(1), 5u);
  ASSERT_TRUE(index.get(3, out));
  EXPECT_EQ(out, vector_of(1));
  ASSERT_TRUE(index.get(2, out));
  EXPECT_EQ(out, vector_of(5));
  EXPECT_EQ(found_keys(index, 2), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_FALSE(index.readd(9).has_value());
}

// The graph of a saved form, read with usearch itself: which entries each entry links to at each
// level, and which entry holds each key.
struct Graph {
  std::map<std::pair<std::uint64_t, std::size_t>, std::set<std::uint64_t>> links;  // (entry, level) -> entries
  std::map<std::uint64_t, std::uint64_t> entry_of;                                   // key -> entry
};

Graph graph_of(const NativeIndex& index) {
  namespace us = unum::usearch;
  const std::vector<std::byte> form = form_of(index);
  auto made = us::index_dense_t::make(usearch_cosine_metric(kDims), us::index_dense_config_t(16, 128, 64));
  EXPECT_TRUE(made);
  std::size_t at = 0;
  EXPECT_TRUE(made.index.load_from_stream([&](void* data, std::size_t size) {
    if (size > form.size() - at) return false;
    std::memcpy(data, form.data() + at, size);
    at += size;
    return true;
  }));
  Graph graph;
  const auto table = std::span(form).subspan(at);
  const auto count = archive::load<std::uint64_t>(table, 0);
  for (std::size_t i = 0; i < count; ++i) {
    graph.entry_of[archive::load<std::uint64_t>(table, 16 * i + 16)] = archive::load<std::uint64_t>(table, 16 * i + 8);
  }
  std::vector<us::default_key_t> entries(made.index.size());
  made.index.export_keys(entries.data(), 0, entries.size());
  for (const us::default_key_t entry : entries) {
    for (std::size_t level = 0; level <= made.index.level_of(entry); ++level) {
      for (const auto member : made.index.neighbors(entry, level)) {
        graph.links[{entry, level}].insert(static_cast<std::uint64_t>(member.key));
      }
    }
  }
  return graph;
}

// Every link that led to a vector before its re-add leads to it after, at every level: a re-add
// never leaves the ways into a vector at a tombstone. Adds one by one on one thread slot, so the
// graph is the same on every run.
TEST(NativeIndex, AReAddedVectorKeepsEveryLinkThatLedToIt) {
  auto made = NativeIndex::create(kDims);
  ASSERT_TRUE(made.has_value());
  NativeIndex& index = *made;
  ASSERT_TRUE(index.reserve(600, 4).has_value());
  for (std::uint64_t key = 1; key <= 400; ++key) ASSERT_TRUE(index.add(key, vector_of(key), 0).has_value());
  for (std::uint64_t key = 1; key <= 400; key += 20) {
    SCOPED_TRACE(key);
    const Graph before = graph_of(index);
    const std::uint64_t was = before.entry_of.at(key);
    ASSERT_TRUE(index.readd(key).has_value());
    const Graph after = graph_of(index);
    const std::uint64_t now = after.entry_of.at(key);
    std::size_t ways_in = 0;
    for (const auto& [from, to] : before.links) {
      if (!to.contains(was) || from.first == was) continue;
      ++ways_in;
      EXPECT_TRUE(after.links.at(from).contains(now)) << "entry " << from.first << " at level " << from.second;
    }
    EXPECT_GT(ways_in, 0u);
    EXPECT_EQ(index.tombstones(), 0u);
    std::vector<float> held(kDims);
    ASSERT_TRUE(index.get(key, held));
    EXPECT_EQ(held, vector_of(key));
  }
}

std::vector<std::uint64_t> sorted_keys(const NativeIndex& index) {
  std::vector<std::uint64_t> keys = index.keys();
  std::ranges::sort(keys);
  return keys;
}

// A re-add whose allocations in usearch fail, for every k up to one where none fails: from the k-th
// on, or the k-th alone. Afterwards the key is held, with its vector, which a search finds, or the
// re-add was an error; where memory came back (the k-th alone) the key is always held. Either way
// the form saved then loads, holding the same keys.
TEST(NativeIndex, AReAddShortOfMemoryKeepsItsVectorWhereItCanAndLeavesAFormThatLoads) {
  using core::testing::FailingAllocations;
  constexpr std::uint64_t kVectors = 2000;
  auto made = NativeIndex::create(kDims);
  ASSERT_TRUE(made.has_value());
  ASSERT_TRUE(made->reserve(kVectors, 4).has_value());
  for (std::uint64_t key = 1; key <= kVectors; ++key) ASSERT_TRUE(made->add(key, vector_of(key), 0).has_value());
  const std::vector<std::byte> form = form_of(*made);
  struct Shortage {
    const char* name;
    std::size_t failing;
  };
  for (const Shortage shortage : {Shortage{"from the k-th on", FailingAllocations::kEveryOneAfter},
                                  Shortage{"the k-th alone", 1}}) {
    std::size_t short_of_memory = 0;
    std::size_t held_after = 0;
    for (const std::uint64_t key : {std::uint64_t{1}, std::uint64_t{777}, kVectors}) {
      bool failed_any = true;
      for (std::size_t k = 0; failed_any; ++k) {
        SCOPED_TRACE(std::string(shortage.name) + ", k " + std::to_string(k) + ", key " + std::to_string(key));
        auto index = NativeIndex::load(form, 4);
        ASSERT_TRUE(index.has_value()) << index.error();
        NativeIndex::Result<void> readded;
        {
          FailingAllocations failing(k, core::testing::Counted::AlignedAlloc, shortage.failing);
          readded = index->readd(key);
          failed_any = failing.failed_any();
        }
        std::vector<float> held(kDims);
        const bool holds = index->get(key, held);
        EXPECT_EQ(index->contains(key), holds);
        EXPECT_TRUE(holds || !readded.has_value());
        if (shortage.failing == 1) {
          EXPECT_TRUE(holds && readded.has_value());
        }
        if (holds) {
          EXPECT_EQ(held, vector_of(key));
          const auto found = index->search(vector_of(key), 1);
          ASSERT_TRUE(found.has_value()) << found.error();
          ASSERT_EQ(found->size(), 1u);
          EXPECT_EQ(found->front().first, key);
        }
        short_of_memory += failed_any ? 1 : 0;
        held_after += failed_any && holds ? 1 : 0;

        const std::vector<std::byte> saved = form_of(*index);
        auto loaded = NativeIndex::load(saved, 4);
        ASSERT_TRUE(loaded.has_value()) << loaded.error();
        EXPECT_EQ(sorted_keys(*loaded), sorted_keys(*index));
        EXPECT_EQ(loaded->tombstones(), index->tombstones());
        if (holds) {
          ASSERT_TRUE(loaded->get(key, held));
          EXPECT_EQ(held, vector_of(key));
        }
      }
    }
    std::cout << "re-adds short of memory, " << shortage.name << ": " << short_of_memory << ", the key held after "
              << held_after << "\n";
    EXPECT_GT(short_of_memory, 3u);
  }
}

TEST(NativeIndex, FormKeepsTombstonesAndALoadRefusesWhatItCannotTrust) {
  NativeIndex index = index_with({1, 2, 3});
  ASSERT_TRUE(index.remove(2).value());
  const std::vector<std::byte> form = form_of(index);
  auto loaded = NativeIndex::load(form, 4);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->size(), 2u);
  EXPECT_FALSE(loaded->contains(2));
  EXPECT_EQ(loaded->tombstones(), 1u);
  EXPECT_EQ(form_of(*loaded), form);
  EXPECT_EQ(found_keys(*loaded, 2), (std::vector<std::uint64_t>{1, 3}));

  // The key table follows usearch's form: a little-endian count, then (entry number, key) pairs.
  const std::size_t usearch_form = form.size() - 40;
  const auto with_table = [](std::vector<std::byte> bytes, std::vector<std::uint64_t> words) {
    for (const std::uint64_t word : words) {
      for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::byte>(word >> (8 * i)));
    }
    return bytes;
  };
  const std::vector<std::byte> bare(form.begin(), form.begin() + static_cast<std::ptrdiff_t>(usearch_form));
  ASSERT_EQ(with_table(bare, {2, 0, 1, 2, 3}), form);

  // usearch's own remove frees a slot, whose links this class cannot know.
  namespace us = unum::usearch;
  auto made = us::index_dense_t::make(usearch_cosine_metric(kDims), us::index_dense_config_t(16, 128, 64));
  ASSERT_TRUE(made);
  ASSERT_TRUE(made.index.try_reserve(us::index_limits_t(8, 1)));
  for (std::uint64_t entry = 0; entry < 3; ++entry) ASSERT_TRUE(made.index.add(entry, vector_of(entry).data()));
  ASSERT_EQ(made.index.remove(1).completed, 1u);
  std::vector<std::byte> freed;
  ASSERT_TRUE(made.index.save_to_stream([&freed](const void* data, std::size_t size) {
    freed.insert(freed.end(), static_cast<const std::byte*>(data), static_cast<const std::byte*>(data) + size);
    return true;
  }));
  struct Bad {
    const char* name;
    std::vector<std::byte> form;
  };
  const Bad bad[] = {
      {"no table", bare},
      {"count of none", with_table(bare, {0})},
      {"count past the end", with_table(bare, {3, 0, 1, 2, 3})},
      {"entry not in the index", with_table(bare, {2, 0, 1, 7, 3})},
      {"entries out of order", with_table(bare, {2, 2, 3, 0, 1})},
      {"key twice", with_table(bare, {2, 0, 1, 2, 1})},
      {"reserved key", with_table(bare, {1, 0, NativeIndex::kReservedKey})},
      {"cut table", std::vector<std::byte>(form.begin(), form.end() - 3)},
      {"a slot usearch freed", with_table(freed, {1, 0, 1})},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    EXPECT_FALSE(NativeIndex::load(b.form, 4).has_value());
  }
}

}  // namespace
}  // namespace storage::index::hnsw
