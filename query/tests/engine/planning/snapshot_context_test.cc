/*
 * Tests resolve_snapshot_context: the live read, snapshot_id winning over time_travel, time-travel
 * lookup and the refusal texts. It also checks that PinnedRead::LiveWhenCurrent reads live only
 * when the pinned position is current and no view of it is cached. Two tests go through execute to
 * show that a pinned query read live gives the same evidence as one read through its view. One of
 * them repeats this while a writer thread keeps committing.
 */
#include "query/engine/planning/snapshot_context.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine_fixture.h"

namespace query::engine::planning {
namespace {

using testing::embedding_of;
using testing::make_node;
using testing::put;

class SnapshotContextTest : public testing::EngineFixture {
 protected:
  // Every resolved request carries the query "q"; only the snapshot_id, time_travel and read mode
  // vary.
  std::expected<SnapshotContext, QueryError> resolve(std::optional<std::string> snapshot_id,
                                                     std::optional<std::string> time_travel,
                                                     PinnedRead read = PinnedRead::View) {
    language::QueryRequest r = request("q");
    r.snapshot_id = std::move(snapshot_id);
    r.time_travel = std::move(time_travel);
    return engine_->resolve_snapshot_context(r, read);
  }

  // The evidence of a local query pinned at `snapshot_id`: ids and texts in answer order.
  std::vector<std::pair<std::uint64_t, std::string>> pinned_evidence(const std::string& snapshot_id,
                                                                     const std::string& query) {
    language::QueryRequest r = request(query, 5);
    r.snapshot_id = snapshot_id;
    r.search_mode = language::SearchMode::Local;
    // A failed execution streams its message into the test failure and yields an empty evidence
    // list.
    auto answered = engine_->execute(std::move(r), std::nullopt, std::nullopt, std::chrono::steady_clock::now());
    EXPECT_TRUE(answered.has_value()) << (answered ? "" : message(answered.error()));
    std::vector<std::pair<std::uint64_t, std::string>> out;
    if (answered) {
      for (const auto& node : answered->evidence.nodes) out.emplace_back(node.id, node.data);
    }
    return out;
  }

  // Commits count nodes with ids first_id onward, each with the text "note <id>" and that text's
  // embedding. It returns the commit's snapshot id.
  std::string commit_texts(std::uint64_t first_id, int count) {
    std::vector<storage::graph::GraphMutation> batch;
    for (int i = 0; i < count; ++i) {
      const std::string text = "note " + std::to_string(first_id + static_cast<std::uint64_t>(i));
      batch.push_back(put(make_node(first_id + static_cast<std::uint64_t>(i), text, {}, embedding_of(text))));
    }
    return commit(std::move(batch));
  }
};

// With neither field set, the context names the current commit and its LSN, is not pinned and
// holds no view.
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
  // The time_travel instant is ignored, and the context is pinned to a view holding only node 1.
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
  // A far-future instant resolves to the latest entry, which is the current commit.
  const auto context = resolve(std::nullopt, "2999-01-01");
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->snapshot_id, current);
  EXPECT_EQ(context->time_travel, "2999-01-01");
  EXPECT_TRUE(context->pinned);
  ASSERT_NE(context->pinned_view, nullptr);
}

TEST_F(SnapshotContextTest, APinnedPositionTheLiveGraphHoldsIsReadLiveUnlessAViewOfItIsCached) {
  const std::string first = commit({put(make_node(1, "one"))});
  const std::string current = commit({put(make_node(2, "two"))});

  // Pinned at the current position, LiveWhenCurrent reads the live graph and builds no view.
  const auto live = resolve(current, std::nullopt, PinnedRead::LiveWhenCurrent);
  ASSERT_TRUE(live.has_value());
  EXPECT_TRUE(live->pinned);
  EXPECT_TRUE(live->reads_live);
  EXPECT_EQ(live->pinned_view, nullptr);
  const auto travelled = resolve(std::nullopt, "2999-01-01", PinnedRead::LiveWhenCurrent);
  ASSERT_TRUE(travelled.has_value());
  EXPECT_TRUE(travelled->reads_live);

  // A past position cannot be read live, so a view is built that holds only node 1.
  const auto past = resolve(first, std::nullopt, PinnedRead::LiveWhenCurrent);
  ASSERT_TRUE(past.has_value());
  EXPECT_FALSE(past->reads_live);
  ASSERT_NE(past->pinned_view, nullptr);
  EXPECT_EQ(past->pinned_view->sorted_node_ids(), (std::vector<std::uint64_t>{1}));

  const auto viewed = resolve(current, std::nullopt, PinnedRead::View);
  ASSERT_TRUE(viewed.has_value() && viewed->pinned_view != nullptr);
  // Once View mode has cached a view of the current position, LiveWhenCurrent reuses that same
  // view instead of reading live.
  const auto cached = resolve(current, std::nullopt, PinnedRead::LiveWhenCurrent);
  ASSERT_TRUE(cached.has_value());
  EXPECT_FALSE(cached->reads_live);
  EXPECT_EQ(cached->pinned_view, viewed->pinned_view);
}

// A pinned query read from the live graph answers as one read through a view of its position: the
// same query once the live graph has moved on (so through the view) gives the same evidence.
TEST_F(SnapshotContextTest, APinnedQueryReadLiveAnswersAsItsView) {
  commit_texts(1, 20);
  const std::string pinned = commit_texts(100, 20);
  const std::vector<std::string> queries = {"note 105", "note 3", "note 119", "note"};
  std::vector<std::vector<std::pair<std::uint64_t, std::string>>> live;
  // While pinned is still current, these queries are read from the live graph.
  for (const auto& q : queries) live.push_back(pinned_evidence(pinned, q));

  // The live graph moves on, so the second pass must read through a view of the pinned position.
  commit_texts(200, 20);
  for (std::size_t i = 0; i < queries.size(); ++i) {
    SCOPED_TRACE(queries[i]);
    EXPECT_FALSE(live[i].empty());
    EXPECT_EQ(pinned_evidence(pinned, queries[i]), live[i]);
  }
}

// Commits landing while pinned queries read the live graph never show in their answers: a query
// whose position moved on meanwhile is answered again from its view.
TEST_F(SnapshotContextTest, CommitsDuringAPinnedLiveReadNeverShow) {
  const std::string pinned = commit_texts(1, 40);
  std::atomic<bool> stop{false};
  std::atomic<int> commits{0};
  // The writer commits five nodes at a time from id 1000 until stopped, counting each commit.
  std::jthread writer([&] {
    for (std::uint64_t id = 1000; !stop.load(); id += 5, commits.fetch_add(1)) commit_texts(id, 5);
  });
  std::vector<std::vector<std::pair<std::uint64_t, std::string>>> answers;
  // Queries at least 50 times and until the writer has made 20 commits, stopping at 5000 queries
  // in any case.
  for (int i = 0; i < 5000 && (i < 50 || commits.load() < 20); ++i) answers.push_back(pinned_evidence(pinned, "note"));
  stop.store(true);
  writer.join();
  const auto expected = pinned_evidence(pinned, "note");
  for (const auto& answer : answers) EXPECT_EQ(answer, expected);
  // Ids from 1000 up belong to the writer, so none may appear in the evidence.
  for (const auto& [id, text] : expected) EXPECT_LT(id, 1000u);
}

TEST_F(SnapshotContextTest, RefusalsCarryTheirTexts) {
  commit({put(make_node(1, "one"))});
  struct Case {
    std::optional<std::string> snapshot_id;
    std::optional<std::string> time_travel;
    std::string text;
  };
  // The cases are a malformed id, an unknown LSN, an instant before any commit, and the same
  // instant given with an offset, which is echoed back as written.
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
