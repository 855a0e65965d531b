#include "query/engine/view_cache.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "storage/graph/graph_state.h"

namespace query::engine {
namespace {

// A view at `id` holding `nodes` nodes with a text of 100 bytes each.
storage::repo::GraphView view_of(const std::string& id, std::uint64_t nodes) {
  storage::graph::GraphState state{storage::repo::IndexMemoryOptions{}};
  for (std::uint64_t n = 1; n <= nodes; ++n) state.nodes[n] = core::model::Node{.id = n, .text = std::string(100, 'x')};
  return storage::repo::GraphView(std::move(state), id);
}

class ViewCacheTest : public ::testing::Test {
 protected:
  // Gets `id` from the cache, counting the builds it causes; a build makes a view of `nodes` nodes.
  ViewCache::View get(ViewCache& cache, const std::string& id, std::uint64_t nodes = 10) {
    auto view = cache.get_or_build(id, [&]() -> std::expected<storage::repo::GraphView, storage::repo::RepositoryError> {
      ++builds;
      return view_of(id, nodes);
    });
    EXPECT_TRUE(view.has_value());
    return view.value_or(nullptr);
  }
  int builds = 0;
  const std::size_t ten = view_of("wal-lsn-0", 10).memory_bytes();
};

TEST_F(ViewCacheTest, KeepsTheMostRecentlyUsedViewsWithinItsBudget) {
  ViewCache cache(2 * ten);
  const auto a = get(cache, "wal-lsn-1");
  get(cache, "wal-lsn-2");
  EXPECT_EQ(cache.bytes(), 2 * ten);
  EXPECT_EQ(get(cache, "wal-lsn-1"), a);  // a hit, which makes lsn 1 the most recent
  EXPECT_EQ(builds, 2);
  get(cache, "wal-lsn-3");  // evicts lsn 2, the least recently used
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(get(cache, "wal-lsn-1"), a);
  EXPECT_EQ(builds, 3);
  get(cache, "wal-lsn-2");
  EXPECT_EQ(builds, 4);
  // An evicted view stays valid for whoever still holds it.
  EXPECT_EQ(a->snapshot_id(), "wal-lsn-1");
}

// Views count by their bytes: a large view evicts as many small ones as it needs room for, and
// one larger than the whole budget is served without being kept.
TEST_F(ViewCacheTest, EvictsByBytesAndKeepsNoViewLargerThanTheBudget) {
  const std::size_t forty = view_of("wal-lsn-0", 40).memory_bytes();
  ASSERT_GT(forty, 3 * ten);
  ViewCache cache(forty + ten);
  for (const char* id : {"wal-lsn-1", "wal-lsn-2", "wal-lsn-3", "wal-lsn-4"}) get(cache, id);
  EXPECT_LE(cache.bytes(), forty + ten);
  get(cache, "wal-lsn-5", 40);  // leaves room for it and the most recent small one only
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.bytes(), forty + ten);
  const int before = builds;
  get(cache, "wal-lsn-4");
  get(cache, "wal-lsn-5", 40);
  EXPECT_EQ(builds, before);

  const auto huge = get(cache, "wal-lsn-6", 100);
  EXPECT_EQ(huge->snapshot_id(), "wal-lsn-6");
  EXPECT_EQ(cache.size(), 2u);
  get(cache, "wal-lsn-6", 100);
  EXPECT_EQ(builds, before + 2);
}

TEST_F(ViewCacheTest, FailedBuildsAreNotCachedAndBudgetZeroKeepsNothing) {
  ViewCache cache(2 * ten);
  auto failed = cache.get_or_build("wal-lsn-9", [] {
    return std::expected<storage::repo::GraphView, storage::repo::RepositoryError>(
        std::unexpected(storage::repo::RepositoryError::of(storage::repo::RepositoryErrc::SnapshotNotFound, "wal-lsn-9")));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, storage::repo::RepositoryErrc::SnapshotNotFound);
  EXPECT_EQ(cache.size(), 0u);

  ViewCache none(0);
  get(none, "wal-lsn-1");
  get(none, "wal-lsn-1");
  EXPECT_EQ(builds, 2);
  EXPECT_EQ(none.size(), 0u);
  EXPECT_EQ(none.bytes(), 0u);
}

}  // namespace
}  // namespace query::engine
