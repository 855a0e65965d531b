#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "repo/repo_fixture.h"
#include "storage/graph/apply.h"
#include "storage/repo/graph_view.h"
#include "storage/repo/repository.h"
#include "storage/testing/snapshot_writer.h"
#include "storage/wal/wal.h"

namespace storage::repo {
namespace {

namespace fs = std::filesystem;
using namespace storage::graph::testing;
using namespace storage::repo::testing;

const std::vector<float> kQuery = {1.0f, 0.5f, 0.25f, 0.0f};

// What the reads show of one graph: its nodes, every node's adjacency list in stored order, the
// properties of those edges, what a vector search finds and whether any node has an embedding.
struct Picture {
  std::vector<core::model::Node> nodes;
  std::map<std::uint64_t, std::vector<graph::AdjacentEdge>> adjacency;
  graph::EdgePropertyMap edge_properties;
  std::vector<std::uint64_t> found;
  bool has_embeddings = false;

  friend bool operator==(const Picture&, const Picture&) = default;
};

template <typename Graph, typename Neighbors, typename Search>
Picture picture_of(const Graph& g, Neighbors neighbors, Search search) {
  Picture p;
  const std::vector<std::uint64_t> ids = g.sorted_node_ids();
  p.nodes = g.get_nodes(ids);
  std::vector<graph::EdgeKey> keys;
  for (const std::uint64_t id : ids) {
    p.adjacency[id] = neighbors(id);
    for (const auto& e : p.adjacency[id]) keys.push_back({id, e.target, e.relation});
  }
  p.edge_properties = g.edge_properties_of(keys);
  for (const auto& [id, score] : search()) p.found.push_back(id);
  std::ranges::sort(p.found);
  p.has_embeddings = g.has_embeddings();
  return p;
}

Picture live_picture(const Repository& r) {
  return picture_of(
      r, [&](std::uint64_t id) { return r.neighbors(id, nullptr); },
      [&] { return r.search_with_session(kQuery, 100, nullptr); });
}

Picture view_picture(const GraphView& v) {
  return picture_of(
      v, [&](std::uint64_t id) { return v.store().neighbors(id, nullptr); },
      [&] { return v.search_with_session(kQuery, 100, nullptr); });
}

std::vector<float> vec(float x) { return {1.0f, x, 0.5f, 0.0f}; }

class RepositoryViewTest : public RepoFixture {
 protected:
  // The view at `id`, which must build.
  GraphView view(const std::string& id) {
    auto built = repo().view_at_snapshot(id);
    EXPECT_TRUE(built.has_value()) << id << ": " << (built ? "" : message(built.error()));
    if (!built) return GraphView(graph::GraphState{IndexMemoryOptions{}}, "failed");
    return std::move(*built);
  }

  std::vector<snapshot::SnapshotCatalogEntry> catalog_entries() const {
    auto loaded = snapshot::SnapshotCatalog::load(catalog_file());
    EXPECT_TRUE(loaded.has_value());
    return loaded ? loaded->entries() : std::vector<snapshot::SnapshotCatalogEntry>{};
  }
};

// Every kind of change, one commit after another; the live graph is pictured after each. A view at
// every snapshot id of the catalog shows exactly the picture taken when that id was current, also
// through time travel and after a restart.
TEST_F(RepositoryViewTest, ViewAtEveryCatalogIdIsTheGraphThatWasCurrentThen) {
  const std::vector<std::vector<GraphMutation>> commits = {
      {put_node(node(1, vec(1), "one")), put_node(node(2, vec(2), "two")), put_node(node(3, vec(3), "three"))},
      {put_edge(edge(1, 2, "next", 1, {{"k", "v1"}})), put_edge(edge(2, 3, "next"))},
      {put_node(node(4, vec(4), "four")), put_edge(edge(1, 2, "next", 2, {{"k", "v2"}})), put_edge(edge(3, 4, "mentions"))},
      {put_edge(edge(1, 2, "next", 3)), put_node(node(2, vec(5), "two again", {{"p", "q"}}))},
      {delete_node(3)},
      {put_node(node(3, {}, "three, no vector")), put_edge(edge(4, 3, "mentions", 0.5f, {{"x", "y"}}))},
      {},
  };
  std::map<std::uint64_t, Picture> pictures;
  pictures[current_lsn()] = live_picture(repo());
  for (std::size_t i = 0; i < commits.size(); ++i) {
    std::vector<IdempotencyRecord> records;
    if (i == 0 || i + 1 == commits.size()) records.push_back({"doc-" + std::to_string(i), {1, 2}});
    commit_ok(commits[i], records);
    pictures[current_lsn()] = live_picture(repo());
  }
  ASSERT_EQ(pictures.size(), commits.size() + 1);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "open" : "reopened");
    if (round == 1) reopen();
    const auto entries = catalog_entries();
    ASSERT_EQ(entries.size(), pictures.size());
    for (const auto& entry : entries) {
      SCOPED_TRACE(entry.snapshot_id);
      const GraphView v = view(entry.snapshot_id);
      EXPECT_EQ(v.snapshot_id(), entry.snapshot_id);
      EXPECT_EQ(view_picture(v), pictures.at(entry.lsn));

      // Time travel: the instant of an entry names the last entry recorded by then.
      auto as_of = repo().snapshot_id_as_of(static_cast<std::int64_t>(entry.created_at_ms));
      ASSERT_TRUE(as_of.has_value());
      const auto last_then = std::find_if(entries.rbegin(), entries.rend(),
                                          [&](const auto& e) { return e.created_at_ms <= entry.created_at_ms; });
      EXPECT_EQ(*as_of, last_then->snapshot_id);
      EXPECT_EQ(view_picture(view(*as_of)), pictures.at(last_then->lsn));
    }
    const auto before = repo().snapshot_id_as_of(static_cast<std::int64_t>(entries.front().created_at_ms) - 1);
    ASSERT_FALSE(before.has_value());
    EXPECT_EQ(before.error().code, RepositoryErrc::SnapshotNotFound);
  }
}

// A view at an earlier position shares the live graph's embedding of each node whose logged floats
// are the live ones bit for bit, and holds its own of any other: a vector changed since, even only
// from 0.0 to -0.0, which compare equal as numbers.
TEST_F(RepositoryViewTest, PastViewSharesOnlyTheLiveEmbeddingsItHoldsBitForBit) {
  commit_ok({put_node(node(1, vec(1), "kept")), put_node(node(2, {1.0f, 0.0f, 0.5f, 0.0f}, "signed zero")),
             put_node(node(3, vec(3), "changed"))});
  const std::string past = repo().current_snapshot_id();
  commit_ok({put_node(node(2, {1.0f, -0.0f, 0.5f, 0.0f}, "signed zero")), put_node(node(3, vec(7), "changed")),
             put_node(node(4, vec(4), "new"))});
  const GraphView v = view(past);
  const std::vector<std::uint64_t> ids = {1, 2, 3};
  const std::vector<core::model::Node> held = v.get_nodes(ids);
  const std::vector<core::model::Node> live = repo().get_nodes(ids);
  ASSERT_EQ(held.size(), 3u);
  ASSERT_EQ(live.size(), 3u);
  EXPECT_EQ(held[0].embedding.data(), live[0].embedding.data());
  EXPECT_NE(held[1].embedding.data(), live[1].embedding.data());
  EXPECT_FALSE(std::signbit(held[1].embedding[1]));
  EXPECT_NE(held[2].embedding.data(), live[2].embedding.data());
  EXPECT_EQ(held[2].embedding, core::model::Embedding(vec(3)));
  EXPECT_TRUE(v.get_nodes(std::vector<std::uint64_t>{4}).empty());
  EXPECT_EQ(v.search_with_session(vec(3), 1, nullptr).at(0).first, 3u);
}

TEST_F(RepositoryViewTest, IdsThatNameNoDurablePositionAreRefused) {
  commit_ok({put_node(node(1))});
  commit_ok({put_node(node(2))});
  struct Case {
    const char* id;
    RepositoryErrc code;
  };
  constexpr Case kCases[] = {
      {"graph-2", RepositoryErrc::InvalidSnapshotId}, {"WAL-LSN-2", RepositoryErrc::InvalidSnapshotId},
      {"", RepositoryErrc::InvalidSnapshotId},        {"wal-lsn--1", RepositoryErrc::InvalidSnapshotId},
      {"wal-lsn-2 ", RepositoryErrc::InvalidSnapshotId}, {"wal-lsn-3", RepositoryErrc::SnapshotNotFound},
      {"wal-lsn-18446744073709551615", RepositoryErrc::SnapshotNotFound},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id);
    auto v = repo().view_at_snapshot(c.id);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().code, c.code);
    EXPECT_EQ(v.error().inner, c.id);
  }
  EXPECT_EQ(message(repo().view_at_snapshot("graph-2").error()), "Invalid snapshot id: graph-2");
  EXPECT_EQ(message(repo().view_at_snapshot("wal-lsn-3").error()), "Snapshot not found: wal-lsn-3");

  // Other spellings of a position are accepted and kept as written.
  for (const char* id : {"wal-lsn-+1", "wal-lsn-001"}) {
    SCOPED_TRACE(id);
    const GraphView v = view(id);
    EXPECT_EQ(v.snapshot_id(), id);
    EXPECT_EQ(v.sorted_node_ids(), (std::vector<std::uint64_t>{1}));
  }
  EXPECT_TRUE(view("wal-lsn-0").sorted_node_ids().empty());
}

// Building a view is a read. Commits that the log holds in its buffer, not yet synced, have no
// snapshot id; a view cannot reach them, and building views neither writes them out nor counts them
// durable.
TEST_F(RepositoryViewTest, BuildingAViewLeavesTheLogAsItWas) {
  wal_options_.sync_policy = wal::SyncPolicy{wal::SyncPolicy::EveryN{100}};
  for (std::uint64_t id = 1; id <= 3; ++id) commit_ok({put_node(node(id, vec(1), "buffered"))});
  ASSERT_EQ(repo().current_snapshot_id(), "wal-lsn-0");
  ASSERT_EQ(fs::file_size(wal_path()), 0u);

  EXPECT_TRUE(view("wal-lsn-0").sorted_node_ids().empty());
  auto ahead = repo().view_at_snapshot("wal-lsn-3");
  ASSERT_FALSE(ahead.has_value());
  EXPECT_EQ(ahead.error().code, RepositoryErrc::SnapshotNotFound);
  EXPECT_EQ(repo().current_snapshot_id(), "wal-lsn-0");
  EXPECT_EQ(fs::file_size(wal_path()), 0u);

  ASSERT_TRUE(repo().flush().has_value());
  EXPECT_EQ(repo().current_snapshot_id(), "wal-lsn-3");
  EXPECT_EQ(view("wal-lsn-3").sorted_node_ids(), (std::vector<std::uint64_t>{1, 2, 3}));
}

// A log file cut behind the repository's back no longer reaches a durable position: the view
// is refused rather than built short. (The current position, 3, is copied from the live graph
// and never reads the file.)
TEST_F(RepositoryViewTest, LogCutBelowTheTargetIsRefused) {
  commit_ok({put_node(node(1))});
  const auto end_of_first = fs::file_size(wal_path());
  commit_ok({put_node(node(2))});
  commit_ok({put_node(node(3))});
  fs::resize_file(wal_path(), end_of_first + 3);

  EXPECT_EQ(view("wal-lsn-1").sorted_node_ids(), (std::vector<std::uint64_t>{1}));
  auto cut = repo().view_at_snapshot("wal-lsn-2");
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().code, RepositoryErrc::SnapshotNotFound);
  EXPECT_EQ(view("wal-lsn-3").sorted_node_ids(), (std::vector<std::uint64_t>{1, 2, 3}));
}

// Frame 1 does not decode, but the snapshot file at lsn 1 stands for it: views at or above 1 start
// from the file and never decode the frame; a view below it starts from an empty graph.
TEST_F(RepositoryViewTest, ViewsStartFromTheNewestSnapshotFileAtOrBelowTheirPosition) {
  {
    auto wal = wal::Wal::open(wal_path(), {});
    ASSERT_TRUE(wal.has_value());
    ASSERT_TRUE(wal->append(storage::testing::bytes_of("not a log entry")).has_value());
  }
  graph::GraphState marker{IndexMemoryOptions{}};
  graph::apply(batch({put(node(999, vec(9), "from the snapshot file"))}), marker);
  ASSERT_TRUE(storage::testing::write_snapshot_file(snapshot_dir(), storage::testing::snapshot_of(marker, 1)));
  commit_ok({put_node(node(1, vec(1)))});
  commit_ok({put_node(node(2, vec(2)))});
  ASSERT_EQ(current_lsn(), 3u);

  EXPECT_EQ(view("wal-lsn-3").sorted_node_ids(), (std::vector<std::uint64_t>{1, 2, 999}));
  EXPECT_EQ(view("wal-lsn-2").sorted_node_ids(), (std::vector<std::uint64_t>{1, 999}));
  EXPECT_EQ(view("wal-lsn-1").sorted_node_ids(), (std::vector<std::uint64_t>{999}));
  EXPECT_TRUE(view("wal-lsn-0").sorted_node_ids().empty());
  EXPECT_EQ(view_picture(view("wal-lsn-3")), live_picture(repo()));
}

// Field by field: the view of the current position, copied from the live graph, against the view
// of the same position replayed from the log once a later commit has moved the live graph on.
void expect_same_view(const GraphView& live, const GraphView& replayed) {
  EXPECT_EQ(live.snapshot_id(), replayed.snapshot_id());
  EXPECT_EQ(live.nodes(), replayed.nodes());
  EXPECT_EQ(live.edge_properties(), replayed.edge_properties());
  EXPECT_EQ(live.store().adjacency().sorted_sources(), replayed.store().adjacency().sorted_sources());
  for (const std::uint64_t id : replayed.store().adjacency().sorted_sources()) {
    SCOPED_TRACE(id);
    EXPECT_EQ(live.store().edges_of(id), replayed.store().edges_of(id));
  }
  EXPECT_EQ(live.store().names(), replayed.store().names());
  EXPECT_EQ(live.vector_count(), replayed.vector_count());
  EXPECT_EQ(live.vector_dimension(), replayed.vector_dimension());
  EXPECT_EQ(live.embedding_dimension(), replayed.embedding_dimension());
  for (const auto& [id, node] : replayed.nodes()) {
    if (node.embedding.empty()) continue;
    SCOPED_TRACE(id);
    EXPECT_EQ(live.search_with_session(node.embedding, 100, nullptr),
              replayed.search_with_session(node.embedding, 100, nullptr));
  }
  EXPECT_EQ(view_picture(live), view_picture(replayed));
}

// Deletes, edge property updates, re-put nodes and embeddings of two lengths: after each commit the
// view of the current position equals the replayed view of that position.
TEST_F(RepositoryViewTest, LiveViewOfTheCurrentPositionEqualsTheReplayedView) {
  const std::vector<std::vector<GraphMutation>> commits = {
      {put_node(node(1, vec(1), "one")), put_node(node(2, vec(2), "two")), put_node(node(3, vec(3), "three"))},
      {put_edge(edge(1, 2, "next", 1, {{"k", "v1"}})), put_edge(edge(2, 3, "next")), put_edge(edge(3, 1, "back"))},
      {put_edge(edge(1, 2, "next", 2, {{"k", "v2"}, {"extra", "x"}})), put_node(node(4, {1, 2}, "other length"))},
      {delete_node(3), put_node(node(2, vec(5), "two again", {{"p", "q"}}))},
      {put_node(node(3, {}, "three, no vector")), put_edge(edge(4, 3, "mentions", 0.5f, {{"x", "y"}}))},
      {delete_node(1)},
  };
  std::uint64_t filler = 1000;
  for (std::size_t i = 0; i < commits.size(); ++i) {
    SCOPED_TRACE(i);
    commit_ok(commits[i], {{"doc-" + std::to_string(i), {2}}});
    const std::string id = repo().current_snapshot_id();
    const GraphView live = view(id);
    EXPECT_EQ(view_picture(live), live_picture(repo()));
    // A later commit: the position is now replayed from the log.
    commit_ok({put_node(node(++filler, vec(0.5f), "later"))});
    expect_same_view(live, view(id));
    commit_ok({delete_node(filler)});
  }
  // And after a restart, where the open replayed the log itself.
  const std::string id = repo().current_snapshot_id();
  const GraphView before = view(id);
  reopen();
  const GraphView live = view(id);
  commit_ok({put_node(node(++filler, vec(0.5f), "later"))});
  expect_same_view(live, view(id));
  expect_same_view(before, live);
}

// The live index refused node 2's vector (length 4 while node 1 fixed 3); node 1's delete released
// the length and node 3 fixed 4. Both 2 and 3 now have 4-float embeddings but only 3 is indexed,
// as a replay in order leaves it: the view of the current position holds the same.
TEST_F(RepositoryViewTest, LiveViewKeepsAVectorTheLiveIndexRefused) {
  const std::vector<float> a3 = {1, 0, 0}, b4 = {0, 1, 0, 0}, c4 = {0, 0, 1, 0};
  commit_ok({put_node(graph::testing::node(1, a3))});
  commit_ok({put_node(graph::testing::node(2, b4))});
  commit_ok({delete_node(1)});
  commit_ok({put_node(graph::testing::node(3, c4))});
  ASSERT_EQ(repo().search_with_session(b4, 10, nullptr).size(), 1u);
  const GraphView v = view(repo().current_snapshot_id());
  EXPECT_EQ(v.vector_count(), 1u);
  const auto hits = v.search_with_session(b4, 10, nullptr);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].first, 3u);
}

// Views are built while commits go on: each shows exactly the commits up to its position (commit
// i is frame i and puts node i).
TEST_F(RepositoryViewTest, ViewsAreBuiltWhileCommitsGoOn) {
  constexpr std::uint64_t kCommits = 30;
  Repository& r = repo();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (std::uint64_t id = 1; id <= kCommits; ++id) {
      std::vector<GraphMutation> batch{put_node(node(id, vec(static_cast<float>(id))))};
      if (id > 1) batch.push_back(put_edge(edge(id - 1, id, "next", 1, {{"at", std::to_string(id)}})));
      EXPECT_TRUE(r.commit(batch, {}).has_value());
    }
    done = true;
  });
  int views = 0;
  do {
    const std::string id = r.current_snapshot_id();
    auto v = r.view_at_snapshot(id);
    ASSERT_TRUE(v.has_value()) << message(v.error());
    std::vector<std::uint64_t> expected(lsn_of(id));
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = i + 1;
    EXPECT_EQ(v->sorted_node_ids(), expected);
    // A whole commit or none of it: the edge into the last node and its properties, every vector.
    EXPECT_EQ(v->edge_properties().size(), expected.empty() ? 0 : expected.size() - 1);
    EXPECT_EQ(v->vector_count(), expected.size());
    if (expected.size() > 1) {
      EXPECT_EQ(v->store().edges_of(expected.size() - 1).size(), 1u);
    }
    ++views;
  } while (!done);
  writer.join();
  EXPECT_GT(views, 0);
  EXPECT_EQ(view(r.current_snapshot_id()).sorted_node_ids().size(), kCommits);
}

// The vector index a reopened store and a view rebuild from the log hold what the live store held
// after its commits one by one: node 1 fixes the dimension and is deleted while node 2 keeps it,
// node 4 has another length, node 2 is put again with another vector.
TEST_F(RepositoryViewTest, ReplayedVectorIndexHoldsWhatTheLiveStoreHeld) {
  const std::vector<float> a3 = {1, 0, 0}, b3 = {0, 1, 0}, c3 = {0, 0, 1}, d4 = {1, 1, 0, 0};
  commit_ok({put_node(graph::testing::node(1, a3)), put_node(graph::testing::node(2, b3))});
  commit_ok({put_node(graph::testing::node(4, d4)), delete_node(1)});
  commit_ok({put_node(graph::testing::node(3, c3)), put_node(graph::testing::node(2, a3))});
  using Search = std::function<std::vector<index::hnsw::ScoredId>(std::span<const float>, std::size_t)>;
  auto check = [&](const Search& search) {
    std::set<std::uint64_t> all;
    for (const auto& [id, score] : search(b3, 10)) all.insert(id);
    EXPECT_EQ(all, (std::set<std::uint64_t>{2, 3}));
    EXPECT_EQ(search(a3, 1).at(0).first, 2u);
    EXPECT_EQ(search(c3, 1).at(0).first, 3u);
    EXPECT_TRUE(search(d4, 10).empty());
  };
  {
    SCOPED_TRACE("live");
    check([&](std::span<const float> q, std::size_t k) { return repo().search_with_session(q, k, nullptr); });
  }
  auto view = repo().view_at_snapshot(repo().current_snapshot_id());
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->vector_count(), 2u);
  EXPECT_EQ(view->vector_dimension(), std::optional<std::size_t>(3));
  {
    SCOPED_TRACE("view");
    check([&](std::span<const float> q, std::size_t k) { return view->search_with_session(q, k, nullptr); });
  }
  Repository& reopened = reopen();
  {
    SCOPED_TRACE("reopened");
    check([&](std::span<const float> q, std::size_t k) { return reopened.search_with_session(q, k, nullptr); });
  }
}

}  // namespace
}  // namespace storage::repo
