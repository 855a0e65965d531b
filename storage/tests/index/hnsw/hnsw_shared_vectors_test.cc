// Nodes whose vectors are equal bit for bit share one entry of the HNSW index. Searches over
// stores holding many copies of one vector beside distinct vectors must answer exactly what a
// comparison with every vector answers: the k nearest nodes by distance, ties by id.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <numeric>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <usearch/index_dense.hpp>

#include "storage/index/hnsw/hnsw_index.h"
#include "storage/index/hnsw/usearch_metric.h"
#include "storage/testing/brute_force.h"

namespace storage::index::hnsw {
namespace {

using storage::testing::brute_force_search;
using storage::testing::random_vector;
using Items = std::vector<std::pair<std::uint64_t, std::span<const float>>>;

constexpr std::size_t kDims = 16;
constexpr std::size_t kDistinct = 3000;

std::vector<std::uint64_t> ids_of(const std::vector<ScoredId>& found) {
  std::vector<std::uint64_t> ids;
  for (const auto& [id, score] : found) ids.push_back(id);
  return ids;
}

// The vectors an index should hold, by id, and the index fed with them.
class SharedVectorsTest : public ::testing::TestWithParam<std::size_t> {
 protected:
  // Fills the index with kDistinct random vectors and GetParam() copies of `copied`, under ids
  // 1.. in shuffled order: mostly in commit-sized bulk inserts, every fifth batch one by one.
  void fill() {
    const std::size_t copies = GetParam();
    std::vector<std::uint64_t> ids(kDistinct + copies);
    std::iota(ids.begin(), ids.end(), 1);
    std::ranges::shuffle(ids, rng);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      held[ids[i]] = i < copies ? copied : random_vector(rng, kDims);
      if (i < copies) copy_ids.push_back(ids[i]);
    }
    std::ranges::sort(copy_ids);
    feed(index, true);
  }

  // Feeds `target` the held vectors in batches of 64 ids, in id order, every fifth batch one by
  // one; without the copies but the first, the batches have the same bounds and distinct vectors.
  void feed(HnswIndex& target, bool with_copies) const {
    Items batch;
    std::size_t batches = 0;
    std::size_t seen = 0;
    for (const auto& [id, vector] : held) {
      if (with_copies || vector != copied || id == copy_ids.front()) batch.emplace_back(id, vector);
      if (++seen % 64 != 0 && seen != held.size()) continue;
      if (++batches % 5 == 0) {
        for (const auto& [i, v] : batch) target.insert(i, v);
      } else {
        target.insert_many(batch);
      }
      batch.clear();
    }
  }

  Items items() const {
    Items all;
    for (const auto& [id, vector] : held) all.emplace_back(id, vector);
    return all;
  }

  // Searches `searched` for the copied vector (first), a random query and some held vectors,
  // plainly and among three id sets (one holding copies, one without any, a small one), and
  // compares each answer with the brute force's: the same ids in the same order. The graph search
  // is approximate whatever the copies: a node whose links deletes cut (or that concurrent adds
  // left poorly linked) is missed now and then, about once in a few thousand answers here. So all
  // but at most two of a round's 188 answers must be the brute force's; while copies still had
  // entries of their own, dozens of a round's answers differed.
  void expect_exact(const HnswIndex& searched) {
    const Items all = items();
    ASSERT_EQ(searched.len(), all.size());
    std::vector<std::vector<float>> queries = {copied, random_vector(rng, kDims)};
    for (std::uint64_t id = 1; queries.size() < 23; id += 97) {
      if (const auto it = held.find(id); it != held.end()) queries.push_back(it->second);
    }
    IdSet thirds;
    IdSet without_copies;
    IdSet few;
    for (const auto& [id, vector] : held) {
      if (id % 3 == 0) thirds.insert(id);
      if (vector != copied) without_copies.insert(id);
      if (id % 500 == 1) few.insert(id);
    }
    for (std::size_t c = 0; c < copy_ids.size() && c < 3; ++c) few.insert(copy_ids[c * copy_ids.size() / 3]);
    const std::pair<const char*, const IdSet*> filters[] = {
        {"all", nullptr}, {"thirds", &thirds}, {"without copies", &without_copies}, {"few", &few}};
    // The copied vector is also searched for past its copies (up to 50 of them): the copies come
    // first, by id, then its nearest other vectors. Deeper than a few results the graph search is
    // approximate whatever the copies, so other queries stop at 5.
    const std::size_t past_copies = std::min<std::size_t>(copy_ids.size(), 50) + 5;
    std::size_t answers = 0;
    std::string differing;
    for (std::size_t q = 0; q < queries.size(); ++q) {
      std::vector<std::size_t> ks = {1, 5};
      if (q == 0) ks.push_back(past_copies);
      for (const std::size_t k : ks) {
        for (const auto& [name, ids] : filters) {
          const auto keep = [ids](std::uint64_t id) { return ids == nullptr || ids->contains(id); };
          const auto found = ids == nullptr ? searched.search(queries[q], k) : searched.search_among(queries[q], k, *ids);
          const auto expected = brute_force_search(all, queries[q], k, keep);
          ++answers;
          if (ids_of(found) == ids_of(expected)) continue;
          differing += ::testing::PrintToString(ids_of(found)) + " for " +
                       ::testing::PrintToString(ids_of(expected)) + " (query " + std::to_string(q) + ", k " +
                       std::to_string(k) + ", " + name + ")\n";
        }
      }
    }
    EXPECT_EQ(answers, 188u);
    EXPECT_LE(std::ranges::count(differing, '\n'), 2) << differing;
  }

  std::mt19937 rng{static_cast<std::mt19937::result_type>(17 + GetParam())};
  const std::vector<float> copied = random_vector(rng, kDims);
  std::map<std::uint64_t, std::vector<float>> held;
  std::vector<std::uint64_t> copy_ids;  // ascending
  HnswIndex index;
};

TEST_P(SharedVectorsTest, SearchesAnswerAsTheBruteForceDoes) {
  fill();
  EXPECT_EQ(index.entries(), kDistinct + std::min<std::size_t>(GetParam(), 1));
  expect_exact(index);
}

TEST_P(SharedVectorsTest, DeletesAndReplacementsKeepTheAnswersExact) {
  fill();
  // Every other copy goes one by one, the first of them the entry's key; then one batch gives ten
  // copies vectors of their own, gives ten distinct ids the copied vector, and deletes two ids.
  for (std::size_t c = 0; c < copy_ids.size(); c += 2) {
    EXPECT_TRUE(index.remove(copy_ids[c]));
    held.erase(copy_ids[c]);
  }
  std::vector<std::uint64_t> left;
  for (std::size_t c = 1; c < copy_ids.size(); c += 2) left.push_back(copy_ids[c]);
  copy_ids = left;
  std::vector<std::vector<float>> own;
  Items batch;
  for (std::size_t c = 0; c < copy_ids.size() && c < 10; ++c) {
    own.push_back(random_vector(rng, kDims));
    held[copy_ids[c]] = own.back();
  }
  for (std::size_t c = 0; c < own.size(); ++c) batch.emplace_back(copy_ids[c], own[c]);
  std::size_t given = 0;
  for (auto& [id, vector] : held) {
    if (given == 10) break;
    if (vector == copied || std::ranges::find(own, vector) != own.end()) continue;
    vector = copied;
    batch.emplace_back(id, copied);
    ++given;
  }
  const std::uint64_t gone = held.rbegin()->first;
  batch.emplace_back(gone, std::span<const float>{});
  held.erase(gone);
  index.insert_many(batch);
  expect_exact(index);

  // Removing every id that holds the copied vector removes its entry.
  const std::size_t entries = index.entries();
  std::size_t removed = 0;
  for (auto it = held.begin(); it != held.end();) {
    if (it->second != copied) {
      ++it;
      continue;
    }
    EXPECT_TRUE(index.remove(it->first));
    it = held.erase(it);
    ++removed;
  }
  EXPECT_GT(removed, 0u);
  copy_ids.clear();
  EXPECT_EQ(index.entries(), entries - 1);
  expect_exact(index);
}

TEST_P(SharedVectorsTest, TheSavedFormGivesTheSharersBackOnLoad) {
  fill();
  std::vector<std::byte> form;
  ASSERT_TRUE(index.save([&form](std::span<const std::byte> piece) {
    form.insert(form.end(), piece.begin(), piece.end());
    return true;
  }));
  const std::unique_ptr<HnswIndex> loaded = HnswIndex::load(form);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->entries(), index.entries());
  const Items all = items();
  EXPECT_EQ(loaded->holds_exactly(all), GetParam() < 2);  // the sharers are not in the form
  loaded->insert_copies(all);
  EXPECT_TRUE(loaded->holds_exactly(all));
  expect_exact(*loaded);
}

TEST_P(SharedVectorsTest, CopiesAddNoEntriesAndOnlyTheirIdsToTheMemory) {
  fill();
  HnswIndex distinct_only;
  feed(distinct_only, false);
  EXPECT_EQ(index.entries(), distinct_only.entries());
  // The entries cost what they cost without the copies (but for the few tombstones that the check
  // of concurrent adds leaves when it adds a vector again, which vary from run to run); each copy
  // costs its place in its group's id list and in the map from id to group, under 64 bytes, where
  // a vector of its own would cost its floats and its links.
  const HnswIndex::MemoryUse with = index.memory_use();
  const HnswIndex::MemoryUse without = distinct_only.memory_use();
  const auto bytes = [](std::size_t b) { return static_cast<double>(b); };
  EXPECT_NEAR(bytes(with.entry_bytes), bytes(without.entry_bytes), bytes(without.entry_bytes) / 100);
  EXPECT_LE(with.sharer_bytes, 64 * GetParam() + 4096);
}

INSTANTIATE_TEST_SUITE_P(Copies, SharedVectorsTest, ::testing::Values(0, 1, 2, 1000, 10000),
                         [](const auto& info) { return "Copies" + std::to_string(info.param); });

// Ids sharing a vector are found in id order, and the entry moves on to the next id when the
// entry's own id goes or takes another vector.
TEST(SharedVectors, TheEntryPassesToTheNextSharer) {
  std::mt19937 rng(3);
  const std::vector<float> a = random_vector(rng, kDims);
  const std::vector<float> b = random_vector(rng, kDims);
  HnswIndex index;
  index.insert(9, a);
  index.insert(4, a);
  index.insert(7, b);
  index.insert(6, a);
  EXPECT_EQ(index.len(), 4u);
  EXPECT_EQ(index.entries(), 2u);
  EXPECT_EQ(ids_of(index.search(a, 2)), (std::vector<std::uint64_t>{4, 6}));
  EXPECT_EQ(ids_of(index.search(a, 4)), (std::vector<std::uint64_t>{4, 6, 9, 7}));

  index.insert(9, b);  // the entry's key takes another vector
  EXPECT_EQ(ids_of(index.search(a, 4)), (std::vector<std::uint64_t>{4, 6, 7, 9}));
  EXPECT_TRUE(index.remove(4));
  EXPECT_TRUE(index.remove(6));  // the last id holding `a`: its entry goes
  EXPECT_FALSE(index.contains(6));
  EXPECT_EQ(index.entries(), 1u);
  EXPECT_EQ(ids_of(index.search(a, 4)), (std::vector<std::uint64_t>{7, 9}));
  index.insert(6, a);  // and comes back as an entry of its own
  EXPECT_EQ(index.entries(), 2u);
  EXPECT_EQ(ids_of(index.search(a, 1)), (std::vector<std::uint64_t>{6}));

  // Equal bits share; equal values with other bits (0.0 and -0.0) do not.
  std::vector<float> zero = a;
  zero[3] = 0.0f;
  std::vector<float> negative_zero = a;
  negative_zero[3] = -0.0f;
  index.insert(20, zero);
  index.insert(21, negative_zero);
  index.insert(22, zero);
  EXPECT_EQ(index.entries(), 4u);
  EXPECT_EQ(index.len(), 6u);
}

// A form that holds one vector under two keys (as an index that kept copies apart wrote it) does
// not load: its copies would trap searches as they did there.
TEST(SharedVectors, AFormHoldingAVectorTwiceDoesNotLoad) {
  namespace us = unum::usearch;
  std::mt19937 rng(5);
  const us::metric_punned_t metric = usearch_cosine_metric(kDims);
  auto state = us::index_dense_t::make(metric, us::index_dense_config_t(16, 128, 64));
  ASSERT_TRUE(state);
  us::index_dense_t& bare = state.index;
  ASSERT_TRUE(bare.try_reserve(us::index_limits_t(8, 1)));
  const std::vector<float> a = random_vector(rng, kDims);
  const std::vector<float> b = random_vector(rng, kDims);
  // usearch's form, then the key table: the count, then entry number and node id of each, all
  // little-endian (entry i holds node i + 1).
  const auto form_of = [&bare] {
    std::vector<std::byte> form;
    EXPECT_TRUE(bare.save_to_stream([&form](const void* data, std::size_t size) {
      const auto* bytes = static_cast<const std::byte*>(data);
      form.insert(form.end(), bytes, bytes + size);
      return true;
    }));
    const auto word = [&form](std::uint64_t value) {
      for (int i = 0; i < 8; ++i) form.push_back(static_cast<std::byte>(value >> (8 * i)));
    };
    word(bare.size());
    for (std::uint64_t entry = 0; entry < bare.size(); ++entry) {
      word(entry);
      word(entry + 1);
    }
    return form;
  };
  ASSERT_TRUE(bare.add(0, a.data()));
  ASSERT_TRUE(bare.add(1, b.data()));
  EXPECT_NE(HnswIndex::load(form_of()), nullptr);
  ASSERT_TRUE(bare.add(2, a.data()));
  EXPECT_EQ(HnswIndex::load(form_of()), nullptr);
}

}  // namespace
}  // namespace storage::index::hnsw
