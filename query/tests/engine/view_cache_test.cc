#include "query/engine/view_cache.h"

#include <string>

#include <gtest/gtest.h>

#include "storage/graph/graph_state.h"

namespace query::engine {
namespace {

class ViewCacheTest : public ::testing::Test {
 protected:
  // Gets `id` from the cache, counting the builds it causes.
  ViewCache::View get(ViewCache& cache, const std::string& id) {
    auto view = cache.get_or_build(id, [&]() -> std::expected<storage::repo::GraphView, storage::repo::RepositoryError> {
      ++builds;
      return storage::repo::GraphView(storage::graph::GraphState{storage::repo::IndexMemoryOptions{}}, id);
    });
    EXPECT_TRUE(view.has_value());
    return view.value_or(nullptr);
  }
  int builds = 0;
};

TEST_F(ViewCacheTest, KeepsTheMostRecentlyUsedViewsUpToItsCapacity) {
  ViewCache cache(2);
  const auto a = get(cache, "wal-lsn-1");
  get(cache, "wal-lsn-2");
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

TEST_F(ViewCacheTest, FailedBuildsAreNotCachedAndCapacityZeroKeepsNothing) {
  ViewCache cache(2);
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
}

}  // namespace
}  // namespace query::engine
