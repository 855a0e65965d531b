/*
 * Exercises HnswIndex, a cosine-scored nearest-neighbour index keyed by 64-bit ids, through its
 * public calls: single inserts and removes, searches, bulk inserts, an exact-contents check and
 * deferred builds. The first stored vector fixes the dimension. Later vectors of another length
 * are skipped with a logged warning, and the dimension is released once the index empties. In
 * deferred mode only ids are recorded until apply_deferred runs, or until the first touch after
 * apply_deferred_when_searched; either then looks up each surviving id's vector through a
 * callback. Concurrency tests run searches beside a writer, and let several first searches race to
 * start one shared build.
 */
#include "storage/index/hnsw/hnsw_index.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <latch>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/hashing/embedding.h"
#include "storage/testing/brute_force.h"

namespace storage::index::hnsw {
namespace {

using storage::testing::random_vector;

// Drops the scores but keeps the order of found, so a result can be compared as a plain id list.
std::vector<std::uint64_t> ids_of(const std::vector<ScoredId>& found) {
  std::vector<std::uint64_t> ids;
  for (const auto& [id, score] : found) ids.push_back(id);
  return ids;
}

// Draws count vectors of dims floats from rng one after another, advancing rng for any later
// draws.
std::vector<std::vector<float>> random_vectors(std::mt19937& rng, int count, std::size_t dims) {
  std::vector<std::vector<float>> vectors;
  for (int i = 0; i < count; ++i) vectors.push_back(random_vector(rng, dims));
  return vectors;
}

// The vectors as bulk-insert items, the i-th under id i + 1, borrowing from `vectors`.
std::vector<std::pair<std::uint64_t, std::span<const float>>> items_of(const std::vector<std::vector<float>>& vectors) {
  // Each span points into vectors, so the returned items must not outlive it or see it resized.
  std::vector<std::pair<std::uint64_t, std::span<const float>>> items;
  for (std::size_t i = 0; i < vectors.size(); ++i) items.emplace_back(i + 1, vectors[i]);
  return items;
}

// Gives each test a fresh empty index and small vectors: x3 and y3 are orthogonal, xy3 lies 45
// degrees from both (cosine about 0.707 with x3), and x4 has one more dimension than the rest, to
// provoke mismatches.
class HnswIndexTest : public ::testing::Test {
 protected:
  HnswIndex index;
  const std::vector<float> x3 = {1.0f, 0.0f, 0.0f};
  const std::vector<float> y3 = {0.0f, 1.0f, 0.0f};
  const std::vector<float> xy3 = {1.0f, 1.0f, 0.0f};
  const std::vector<float> x4 = {1.0f, 0.0f, 0.0f, 0.0f};
};

// With no dimension yet, a search returns nothing and a remove reports false.
TEST_F(HnswIndexTest, StartsUnconfigured) {
  EXPECT_EQ(index.len(), 0u);
  EXPECT_TRUE(index.is_empty());
  EXPECT_EQ(index.dimension(), std::nullopt);
  EXPECT_TRUE(index.search(x3, 10).empty());
  EXPECT_FALSE(index.remove(1));
}

TEST_F(HnswIndexTest, EmptyVectorStoresNothingAndRemovesTheOldVector) {
  // An empty vector for an id that is not held stores nothing and fixes no dimension.
  index.insert(1, {});
  EXPECT_EQ(index.len(), 0u);
  EXPECT_EQ(index.dimension(), std::nullopt);

  index.insert(1, x3);
  index.insert(2, y3);
  // An empty vector for a held id removes it, so only id 2 remains and is returned even for the x3
  // query, with score 0.
  index.insert(1, {});
  EXPECT_EQ(index.len(), 1u);
  EXPECT_EQ(ids_of(index.search(x3, 10)), std::vector<std::uint64_t>{2});
}

TEST_F(HnswIndexTest, DimensionMismatchIsSkippedWithAWarning) {
  index.insert(7, x3);
  ::testing::internal::CaptureStderr();
  // The warning goes to stderr and is captured here; both the message text and a JSON-style target
  // field are checked.
  index.insert(8, x4);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("HnswIndex::insert: dimension mismatch (expected Some(3), got 4), skipping id=8"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("\"target\":\"storage::index::hnsw\""), std::string::npos) << log;
  EXPECT_EQ(index.len(), 1u);
  EXPECT_EQ(index.dimension(), 3u);
  // A 4-float query against a 3-dimension index returns nothing.
  EXPECT_TRUE(index.search(x4, 10).empty());
}

TEST_F(HnswIndexTest, ReinsertWithAnotherLengthLosesTheOldVector) {
  index.insert(7, x3);
  index.insert(9, y3);
  // The new vector for id 7 has the wrong length, so the old x3 is dropped rather than kept; id 9
  // holds the dimension at 3 and len falls to 1.
  index.insert(7, x4);
  EXPECT_EQ(index.len(), 1u);
  EXPECT_EQ(index.dimension(), 3u);
  EXPECT_EQ(ids_of(index.search(x3, 10)), std::vector<std::uint64_t>{9});
}

TEST_F(HnswIndexTest, ReinsertOfTheOnlyIdStartsOverWithTheNewLength) {
  index.insert(7, x3);
  // With 7 the only id, dropping its old vector empties the index first, so the 4-float vector
  // sets a new dimension.
  index.insert(7, x4);
  EXPECT_EQ(index.len(), 1u);
  EXPECT_EQ(index.dimension(), 4u);
  EXPECT_EQ(ids_of(index.search(x4, 10)), std::vector<std::uint64_t>{7});
  EXPECT_TRUE(index.search(x3, 10).empty());
}

TEST_F(HnswIndexTest, ReinsertReplacesTheVectorAndKeepsLen) {
  index.insert(1, x3);
  index.insert(2, y3);
  // Id 1 now holds y3, so both entries are orthogonal to x3 and score 0, while the y3 query scores
  // 1.0.
  index.insert(1, y3);
  EXPECT_EQ(index.len(), 2u);
  const auto found = index.search(x3, 10);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_NEAR(found[0].second, 0.0f, 1e-6);
  EXPECT_NEAR(found[1].second, 0.0f, 1e-6);
  const auto near_y = index.search(y3, 1);
  ASSERT_EQ(near_y.size(), 1u);
  EXPECT_NEAR(near_y[0].second, 1.0f, 1e-6);
}

TEST_F(HnswIndexTest, RemovalToEmptyClearsTheDimension) {
  index.insert(1, x3);
  index.insert(2, y3);
  EXPECT_TRUE(index.remove(1));
  // A second remove of the same id and a remove of an unknown id both return false.
  EXPECT_FALSE(index.remove(1));
  EXPECT_FALSE(index.remove(42));
  // The dimension stays while id 2 is still held.
  EXPECT_EQ(index.dimension(), 3u);
  EXPECT_TRUE(index.remove(2));
  EXPECT_TRUE(index.is_empty());
  EXPECT_EQ(index.dimension(), std::nullopt);
  EXPECT_TRUE(index.search(x3, 10).empty());

  // Once emptied, the index accepts a vector of any length again.
  index.insert(3, x4);
  EXPECT_EQ(index.dimension(), 4u);
  EXPECT_EQ(ids_of(index.search(x4, 10)), std::vector<std::uint64_t>{3});
}

TEST_F(HnswIndexTest, SearchReturnsAtMostLenBestFirstWithCosineScores) {
  index.insert(1, x3);
  index.insert(2, y3);
  index.insert(3, xy3);
  const auto found = index.search(x3, 10);
  ASSERT_EQ(found.size(), 3u);
  // Ordered by descending cosine: x3 itself at 1.0, xy3 at about 0.707, y3 at 0.0.
  EXPECT_EQ(ids_of(found), (std::vector<std::uint64_t>{1, 3, 2}));
  EXPECT_NEAR(found[0].second, 1.0f, 1e-6);
  EXPECT_NEAR(found[1].second, *core::hashing::cosine_similarity(x3, xy3), 1e-6);
  EXPECT_NEAR(found[2].second, 0.0f, 1e-6);
  // A k below len truncates the result to the best k.
  EXPECT_EQ(index.search(x3, 2).size(), 2u);
}

TEST_F(HnswIndexTest, QueriesThatCannotMatchReturnNothing) {
  index.insert(1, x3);
  // A wrong-length query, an empty query and a k of 0 each return an empty result.
  EXPECT_TRUE(index.search(x4, 10).empty());
  EXPECT_TRUE(index.search({}, 10).empty());
  EXPECT_TRUE(index.search(x3, 0).empty());
}

TEST_F(HnswIndexTest, ReservedIdIsSkippedAndTheIndexStaysSound) {
  ::testing::internal::CaptureStderr();
  // Refused even on an empty index, so no dimension is fixed and nothing is stored.
  index.insert(HnswIndex::kReservedId, x3);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("skipping id=18446744073709551615"), std::string::npos) << log;
  EXPECT_TRUE(index.is_empty());
  EXPECT_FALSE(index.remove(HnswIndex::kReservedId));

  index.insert(1, x3);
  // Still refused once a dimension exists, leaving id 1 alone.
  index.insert(HnswIndex::kReservedId, y3);
  EXPECT_EQ(index.len(), 1u);
  EXPECT_EQ(ids_of(index.search(y3, 10)), std::vector<std::uint64_t>{1});
}

TEST(HnswIndexGrowth, GrowsPastEveryReservationAndReusesRemovedSlots) {
  HnswIndex index;
  std::mt19937 rng(7);
  std::vector<std::vector<float>> vectors;
  // 300 inserts of 16 floats; the later removals and replacements make the index reuse freed space
  // as well as grow.
  for (std::uint64_t id = 0; id < 300; ++id) {
    vectors.push_back(random_vector(rng, 16));
    index.insert(id, vectors.back());
  }
  EXPECT_EQ(index.len(), 300u);
  // Removes the even ids 0, 2, ..., 298, 150 in all.
  for (std::uint64_t id = 0; id < 300; id += 2) ASSERT_TRUE(index.remove(id));
  for (std::uint64_t id = 0; id < 300; id += 2) {
    // vectors[id] is overwritten, so the check below expects id + 1000 at even positions.
    vectors[id] = random_vector(rng, 16);
    index.insert(id + 1000, vectors[id]);
  }
  EXPECT_EQ(index.len(), 300u);
  for (std::uint64_t i = 0; i < 300; ++i) {
    // Even positions now belong to id i + 1000, and odd ones keep their first id.
    const std::uint64_t id = i % 2 == 0 ? i + 1000 : i;
    const auto found = index.search(vectors[i], 1);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].first, id);
  }
}

// Searches from more threads than the native index has thread slots (on machines of up to 24
// hardware threads), while a writer keeps inserting and removing: every result must name a vector
// that was inserted.
TEST(HnswIndexConcurrency, SearchesRunBesideInsertsAndRemoves) {
  HnswIndex index;
  std::mt19937 rng(11);
  std::vector<std::vector<float>> vectors;
  for (std::uint64_t id = 0; id < 200; ++id) {
    vectors.push_back(random_vector(rng, 8));
    index.insert(id, vectors.back());
  }
  constexpr int kReaders = 24;
  // The latch counts the 24 readers plus the writer, so all of them start together.
  std::latch start(kReaders + 1);
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      start.arrive_and_wait();
      for (int i = 0; i < 100; ++i) {
        // r * 7 + i spreads the readers over different queries, and modulo 200 keeps each within
        // the first 200 vectors.
        const auto found = index.search(vectors[static_cast<std::size_t>(r * 7 + i) % 200], 5);
        EXPECT_LE(found.size(), 5u);
        // Every id inserted in this test lies in 0 to 399, so a larger id would be a broken
        // result.
        for (const auto& [id, score] : found) EXPECT_LT(id, 400u);
        static_cast<void>(index.len());
        static_cast<void>(index.dimension());
      }
    });
  }
  threads.emplace_back([&] {
    start.arrive_and_wait();
    for (std::uint64_t i = 0; i < 200; ++i) {
      index.insert(200 + i, vectors[i]);
      // Removes each i with i % 3 == 0, that is 0, 3, ..., 198: 67 ids.
      if (i % 3 == 0) index.remove(i);
    }
  });
  for (auto& t : threads) t.join();
  // 200 first ids plus 200 new ones, less the 67 removed: 333.
  EXPECT_EQ(index.len(), 400u - 67u);
}

TEST(HnswIndexBulkTest, InsertManyHoldsWhatSequentialInsertsHold) {
  std::mt19937 rng(7);
  const std::vector<std::vector<float>> vectors = random_vectors(rng, 600, 16);
  const std::vector<float> other = random_vector(rng, 8);
  std::vector<std::pair<std::uint64_t, std::span<const float>>> items = items_of(vectors);
  items.emplace_back(1000, other);                        // dimension mismatch: skipped
  items.emplace_back(1001, std::span<const float>{});     // empty: nothing stored
  items.emplace_back(HnswIndex::kReservedId, vectors[0]);  // reserved: skipped
  items.emplace_back(1, vectors[1]);                      // repeated: skipped

  HnswIndex sequential;
  // Stopping before the last item leaves out the repeated id 1, so the sequential index does not
  // replace vector 1 and ends with what insert_many keeps.
  for (std::size_t i = 0; i + 1 < items.size(); ++i) sequential.insert(items[i].first, items[i].second);
  HnswIndex bulk;
  bulk.insert_many(items);

  // 600 stored: the mismatched, empty, reserved and repeated items add nothing.
  EXPECT_EQ(bulk.len(), vectors.size());
  EXPECT_EQ(bulk.len(), sequential.len());
  EXPECT_EQ(bulk.dimension(), std::optional<std::size_t>(16));
  // Vectors past the first few hundred are added in parallel, and a parallel build may leave a
  // rare node hard to reach; all but a few must still find themselves first.
  std::size_t found_first = 0;
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    const auto found = bulk.search(vectors[i], 1);
    if (!found.empty() && found[0].first == i + 1) ++found_first;
  }
  // 95 percent of 600 is 570.
  EXPECT_GE(found_first, vectors.size() * 95 / 100);
  bulk.insert(5000, vectors[0]);  // single inserts go on after a bulk insert
  EXPECT_EQ(bulk.len(), vectors.size() + 1);
}

// The check an index loaded from a file passes only when it holds what the log gave, exactly.
TEST(HnswIndexBulkTest, HoldsExactlyComparesEveryVectorAndTheCount) {
  std::mt19937 rng(5);
  const std::vector<std::vector<float>> vectors = random_vectors(rng, 3000, 16);
  std::vector<std::pair<std::uint64_t, std::span<const float>>> items = items_of(vectors);
  HnswIndex index;
  index.insert_many(items);
  ASSERT_EQ(index.len(), items.size());

  // Flips the lowest bit of the float at position 7, a change too small for the cosine to show but
  // one holds_exactly must catch.
  std::vector<float> one_bit = vectors[2000];
  std::uint32_t bits = 0;
  std::memcpy(&bits, &one_bit[7], sizeof bits);
  bits ^= 1u;
  std::memcpy(&one_bit[7], &bits, sizeof bits);
  // The first 8 of the 16 floats, for the another-length case.
  const std::vector<float> shorter(vectors[0].begin(), vectors[0].begin() + 8);
  struct Case {
    const char* name;
    std::function<void(std::vector<std::pair<std::uint64_t, std::span<const float>>>&)> change;
    bool holds;
  };
  // Each case edits a copy of items; only the reordering leaves the contents exactly the same.
  const Case cases[] = {
      {"the same vectors", [](auto&) {}, true},
      {"in another order", [](auto& v) { std::ranges::reverse(v); }, true},
      {"one bit of one vector", [&](auto& v) { v[2000].second = one_bit; }, false},
      {"two vectors swapped", [](auto& v) { std::swap(v[10].second, v[11].second); }, false},
      {"one id missing", [](auto& v) { v.pop_back(); }, false},
      {"one id more", [&](auto& v) { v.emplace_back(9999, vectors[0]); }, false},
      {"another id", [](auto& v) { v[5].first = 9999; }, false},
      {"another length", [&](auto& v) { v[0].second = shorter; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy, so each case starts from the unchanged list.
    auto listed = items;
    c.change(listed);
    EXPECT_EQ(index.holds_exactly(listed), c.holds);
  }
  // An empty index holds exactly an empty list.
  EXPECT_TRUE(HnswIndex().holds_exactly({}));
  HnswIndex deferring;
  deferring.defer_changes();
  deferring.insert(1, vectors[0]);
  // A deferring index has stored nothing yet, so it does not hold even the one vector inserted
  // into it.
  EXPECT_FALSE(deferring.holds_exactly(std::span(items).first(1)));
}

// A bulk insert whose stop is set adds nothing more; one whose stop stays unset runs to its end
// and holds what insert_many holds.
TEST(HnswIndexBulkTest, InsertManyUnlessStoppedEndsOnceStopped) {
  std::mt19937 rng(13);
  const std::vector<std::vector<float>> vectors = random_vectors(rng, 3000, 16);
  std::vector<std::pair<std::uint64_t, std::span<const float>>> items = items_of(vectors);

  HnswIndex stopped;
  const std::atomic<bool> stop_set{true};
  // With stop already set, nothing is added and the call returns false.
  EXPECT_FALSE(stopped.insert_many_unless_stopped(items, stop_set));
  EXPECT_EQ(stopped.len(), 0u);

  HnswIndex whole;
  const std::atomic<bool> stop_unset{false};
  EXPECT_TRUE(whole.insert_many_unless_stopped(items, stop_unset));
  EXPECT_TRUE(whole.holds_exactly(items));
  std::size_t found_first = 0;
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    const auto found = whole.search(vectors[i], 1);
    if (!found.empty() && found[0].first == i + 1) ++found_first;
  }
  // 99 percent of 3000 is 2970, a stricter bar than the 95 percent of the smaller bulk test.
  EXPECT_GE(found_first, vectors.size() * 99 / 100);
}

// A commit-sized batch into an index past its one-thread start is added concurrently: vectors it
// replaces are gone, new ones are stored, and each finds itself first.
TEST(HnswIndexBulkTest, CommitSizedBatchReplacesAndAddsAsInsertsDo) {
  std::mt19937 rng(11);
  std::vector<std::vector<float>> held;
  HnswIndex index;
  for (std::uint64_t id = 1; id <= 300; ++id) {
    held.push_back(random_vector(rng, 16));
    index.insert(id, held.back());
  }
  std::vector<std::vector<float>> fresh;
  for (int i = 0; i < 10; ++i) fresh.push_back(random_vector(rng, 16));
  std::vector<std::pair<std::uint64_t, std::span<const float>>> batch;
  for (std::uint64_t i = 0; i < 5; ++i) batch.emplace_back(10 * (i + 1), fresh[i]);  // replaces ids 10 to 50
  for (std::uint64_t i = 5; i < 10; ++i) batch.emplace_back(1000 + i, fresh[i]);      // new ids
  index.insert_many(batch);

  // 300 held, 5 replaced in place and 5 new: 305.
  EXPECT_EQ(index.len(), 305u);
  for (const auto& [id, vector] : batch) {
    const auto found = index.search(vector, 1);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].first, id);
  }
  for (std::uint64_t id = 10; id <= 50; id += 10) {
    const auto found = index.search(held[id - 1], 1);
    ASSERT_EQ(found.size(), 1u);
    // With the old vector gone, no held vector should match it almost exactly.
    EXPECT_LT(found[0].second, 0.999f) << "the replaced vector of id " << id << " is still held";
  }
}

// One change of a sequence applied to an index, directly or deferred.
struct Change {
  std::uint64_t id;
  std::vector<float> vector;  // empty with remove = false: an insert of an empty vector
  // Set for a remove; the vector is then not used.
  bool remove = false;
};

// A named sequence of changes, applied to both a direct and a deferring index.
struct DeferCase {
  const char* name;
  std::vector<Change> changes;
};

TEST(HnswIndexBulkTest, DeferredChangesEndAsDirectChangesDo) {
  const std::vector<float> a3 = {1, 0, 0}, b3 = {0, 1, 0}, c4 = {0, 0, 1, 0}, d4 = {0, 0, 0, 1};
  const DeferCase cases[] = {
      {"mismatch is skipped", {{1, a3}, {2, c4}, {3, b3}}},
      {"first deleted while others keep its dimension", {{1, a3}, {2, b3}, {1, {}, true}, {3, c4}}},
      {"first deleted alone releases the dimension", {{1, a3}, {2, c4}, {1, {}, true}, {3, c4}, {4, d4}}},
      {"empty vector releases the dimension", {{1, a3}, {1, {}}, {2, c4}}},
      {"re-insert replaces", {{1, a3}, {2, b3}, {1, b3}, {2, a3}}},
      {"re-insert with another length", {{1, a3}, {1, c4}, {2, d4}}},
      {"remove of nothing", {{7, {}, true}, {1, a3}}},
  };
  for (const DeferCase& c : cases) {
    SCOPED_TRACE(c.name);
    HnswIndex direct;
    HnswIndex deferred;
    deferred.defer_changes();
    // Keeps each id's last inserted vector. It serves apply_deferred as its lookup and gives the
    // queries, including ids whose vector was skipped or empty.
    std::map<std::uint64_t, std::vector<float>> latest;
    for (const Change& change : c.changes) {
      if (change.remove) {
        // A deferred remove must report the same found or not-found result as the direct one.
        EXPECT_EQ(deferred.remove(change.id), direct.remove(change.id));
        latest.erase(change.id);
      } else {
        direct.insert(change.id, change.vector);
        deferred.insert(change.id, change.vector);
        latest[change.id] = change.vector;
      }
    }
    EXPECT_EQ(deferred.len(), 0u);  // nothing is stored until the build
    // Serves each surviving id's last vector; at throws for any id not in latest.
    deferred.apply_deferred([&latest](std::uint64_t id) -> std::span<const float> { return latest.at(id); });
    EXPECT_EQ(deferred.len(), direct.len());
    EXPECT_EQ(deferred.dimension(), direct.dimension());
    for (const auto& [id, vector] : latest) {
      SCOPED_TRACE(id);
      const auto mine = deferred.search(vector, 10);
      // Results must list the same ids in the same order as the direct index.
      EXPECT_EQ(ids_of(mine), ids_of(direct.search(vector, 10)));
      // The score is checked only when the query's own id comes first.
      if (!mine.empty() && mine[0].first == id) {
        EXPECT_NEAR(mine[0].second, 1.0f, 1e-5f);
      }
    }
  }
}

TEST(HnswIndexBulkTest, DeferringAnIndexThatHoldsVectorsDoesNothing) {
  HnswIndex index;
  const std::vector<float> a3 = {1, 0, 0};
  index.insert(1, a3);
  // defer_changes on an index that already holds vectors has no effect, so this insert is stored
  // at once.
  index.defer_changes();
  index.insert(2, a3);
  EXPECT_EQ(index.len(), 2u);
}

// A build left for the first search reads nothing until then, answers len and dimension from
// the recorded ids, and then holds what an immediate build holds; each way of touching it first
// (search, insert, remove, an explicit apply) runs the build exactly once.
TEST(HnswIndexBulkTest, BuildWaitingForTheFirstSearchRunsOnceWhenTouched) {
  const std::vector<float> a3 = {1, 0, 0}, b3 = {0, 1, 0}, c3 = {0, 0, 1};
  const std::map<std::uint64_t, std::vector<float>> vectors = {{1, a3}, {2, b3}, {3, c3}};
  enum class Touch { Search, Insert, Remove, Apply };
  for (const Touch touch : {Touch::Search, Touch::Insert, Touch::Remove, Touch::Apply}) {
    SCOPED_TRACE(static_cast<int>(touch));
    HnswIndex index;
    index.defer_changes();
    for (const auto& [id, v] : vectors) index.insert(id, v);
    // Only ids 1 and 2 survive, so the build should look up exactly two vectors.
    index.remove(3);
    int lookups = 0;
    index.apply_deferred_when_searched([&](std::uint64_t id) -> std::span<const float> {
      ++lookups;
      return vectors.at(id);
    });
    // len, is_empty and dimension are answered from the recorded ids, before any lookup.
    EXPECT_EQ(index.len(), 2u);
    EXPECT_FALSE(index.is_empty());
    EXPECT_EQ(index.dimension(), std::optional<std::size_t>(3));
    EXPECT_EQ(lookups, 0);
    switch (touch) {
      case Touch::Search: EXPECT_EQ(ids_of(index.search(a3, 1)), (std::vector<std::uint64_t>{1})); break;
      case Touch::Insert: index.insert(3, c3); break;
      case Touch::Remove: EXPECT_TRUE(index.remove(2)); break;
      // lookups reaches 2 and len stays 2, so the build pending from apply_deferred_when_searched
      // runs with its own callback.
      case Touch::Apply: index.apply_deferred([](std::uint64_t) -> std::span<const float> { return {}; }); break;
    }
    EXPECT_EQ(lookups, 2);
    // The insert adds id 3 back, the remove drops id 2, and the other touches leave ids 1 and 2.
    const std::size_t expected_len = touch == Touch::Insert ? 3 : touch == Touch::Remove ? 1 : 2;
    EXPECT_EQ(index.len(), expected_len);
    EXPECT_EQ(ids_of(index.search(a3, 1)), (std::vector<std::uint64_t>{1}));
    // A later search does not run the build again.
    EXPECT_EQ(lookups, 2);
  }
}

TEST(HnswIndexBulkTest, ConcurrentFirstSearchesShareOneBuild) {
  std::mt19937 rng(11);
  std::map<std::uint64_t, std::vector<float>> vectors;
  for (std::uint64_t id = 1; id <= 300; ++id) vectors[id] = random_vector(rng, 8);
  HnswIndex index;
  index.defer_changes();
  for (const auto& [id, v] : vectors) index.insert(id, v);
  std::atomic<int> lookups{0};
  index.apply_deferred_when_searched([&](std::uint64_t id) -> std::span<const float> {
    lookups.fetch_add(1);
    return vectors.at(id);
  });
  constexpr int kThreads = 6;
  // All six threads are released together, so their first searches race.
  std::latch start(kThreads);
  std::vector<std::vector<std::uint64_t>> found(kThreads);
  {
    // The jthreads join when this block ends, before lookups is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        found[t] = ids_of(index.search(vectors.at(static_cast<std::uint64_t>(t + 1)), 1));
      });
    }
  }
  // 300 lookups means a single build ran, not one per thread.
  EXPECT_EQ(lookups.load(), 300);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(found[t], (std::vector<std::uint64_t>{static_cast<std::uint64_t>(t + 1)}));
}

TEST(HnswIndexBulkTest, BuildWaitingForTheFirstSearchIsIgnoredWhenNotDeferring) {
  HnswIndex index;
  const std::vector<float> a3 = {1, 0, 0};
  index.insert(1, a3);
  int lookups = 0;
  index.apply_deferred_when_searched([&](std::uint64_t) -> std::span<const float> {
    ++lookups;
    return {};
  });
  EXPECT_EQ(ids_of(index.search(a3, 5)), (std::vector<std::uint64_t>{1}));
  // Without defer_changes, the registered callback is never called.
  EXPECT_EQ(lookups, 0);
}

}  // namespace
}  // namespace storage::index::hnsw
