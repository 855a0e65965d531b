#include "query/engine/planning/snapshot_context.h"

#include <string>

#include <gtest/gtest.h>

#include "engine/engine_fixture.h"

namespace query::engine::planning {
namespace {

using testing::make_node;
using testing::put;

class SnapshotContextTest : public testing::EngineFixture {
 protected:
  std::expected<SnapshotContext, QueryError> resolve(std::optional<std::string> snapshot_id,
                                                     std::optional<std::string> time_travel) {
    language::QueryRequest r = request("q");
    r.snapshot_id = std::move(snapshot_id);
    r.time_travel = std::move(time_travel);
    return engine_->resolve_snapshot_context(r);
  }
};

TEST_F(SnapshotContextTest, ALiveQueryReadsTheCurrentSnapshotWithoutAView) {
  const std::string current = commit({put(make_node(1, "one"))});
  const auto context = resolve(std::nullopt, std::nullopt);
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->snapshot_id, current);
  EXPECT_EQ(context->lsn, testing::lsn_of(current));
  EXPECT_EQ(context->pinned_view, nullptr);
  EXPECT_FALSE(context->pinned);
  EXPECT_EQ(context->time_travel, std::nullopt);
}

TEST_F(SnapshotContextTest, ASnapshotIdWinsOverTimeTravel) {
  const std::string first = commit({put(make_node(1, "one"))});
  commit({put(make_node(2, "two"))});
  const auto context = resolve(first, "2000-01-01");
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->snapshot_id, first);
  EXPECT_EQ(context->time_travel, std::nullopt);
  EXPECT_TRUE(context->pinned);
  ASSERT_NE(context->pinned_view, nullptr);
  EXPECT_EQ(context->pinned_view->sorted_node_ids(), (std::vector<std::uint64_t>{1}));
}

TEST_F(SnapshotContextTest, TimeTravelFindsTheLastEntryAtOrBeforeTheInstant) {
  const std::string current = commit({put(make_node(1, "one"))});
  const auto context = resolve(std::nullopt, "2999-01-01");
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->snapshot_id, current);
  EXPECT_EQ(context->time_travel, "2999-01-01");
  EXPECT_TRUE(context->pinned);
  ASSERT_NE(context->pinned_view, nullptr);
}

TEST_F(SnapshotContextTest, RefusalsCarryTheirTexts) {
  commit({put(make_node(1, "one"))});
  struct Case {
    std::optional<std::string> snapshot_id;
    std::optional<std::string> time_travel;
    std::string text;
  };
  const Case cases[] = {
      {"abc", std::nullopt, "invalid query: snapshot_id must be wal-lsn-<lsn>: abc"},
      {"wal-lsn-99999", std::nullopt, "not found: snapshot_id `wal-lsn-99999`"},
      {std::nullopt, "1999-01-01", "not found: time_travel `1999-01-01`"},
      {std::nullopt, "1999-01-01T00:00:00+02:00", "not found: time_travel `1999-01-01T00:00:00+02:00`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto context = resolve(c.snapshot_id, c.time_travel);
    ASSERT_FALSE(context.has_value());
    EXPECT_EQ(message(context.error()), c.text);
  }
}

}  // namespace
}  // namespace query::engine::planning
