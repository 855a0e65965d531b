#include "storage/repo/replay.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "core/testing/log_capture.h"
#include "graph/graph_builders.h"
#include "repo/graph_compare.h"
#include "storage/graph/apply.h"
#include "storage/snapshot/snapshot_files.h"
#include "storage/testing/snapshot_writer.h"
#include "testing/temp_dir.h"

namespace storage::repo::replay {
namespace {

namespace fs = std::filesystem;
using namespace storage::graph::testing;
using snapshot::GraphSnapshot;
using storage::testing::bytes_of;

GraphSnapshot snapshot_at(std::uint64_t lsn, std::uint64_t node_id) {
  GraphSnapshot s;
  s.lsn = lsn;
  s.nodes = {node(node_id, {1.0f, 0.0f}, "node " + std::to_string(node_id))};
  return s;
}

class LoadSnapshotTest : public ::testing::Test {
 protected:
  fs::path dir() const { return dir_.path() / "snapshots"; }
  void write(const GraphSnapshot& s) { ASSERT_TRUE(storage::testing::write_snapshot_file(dir(), s).has_value()); }
  void write_bytes(std::uint64_t lsn, const std::vector<std::byte>& bytes) {
    ASSERT_TRUE(storage::testing::write_snapshot_bytes(dir(), lsn, bytes).has_value());
  }
  LoadedGraph load(std::optional<std::uint64_t> target = std::nullopt) {
    auto loaded = load_snapshot(dir(), target, {});
    EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : message(loaded.error()));
    if (!loaded) return LoadedGraph{graph::GraphState({}), 0};
    build_index(loaded->state);
    return std::move(*loaded);
  }

  storage::testing::TempDir dir_;
};

TEST_F(LoadSnapshotTest, RebuildsTheNewestFileAtOrBelowTheTarget) {
  write(snapshot_at(5, 50));
  write(snapshot_at(12, 120));
  struct Case {
    std::optional<std::uint64_t> target;
    std::uint64_t lsn;
    std::optional<std::uint64_t> node;
  };
  const Case cases[] = {{std::nullopt, 12, 120}, {11, 5, 50}, {4, 0, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lsn);
    LoadedGraph loaded = load(c.target);
    EXPECT_EQ(loaded.lsn, c.lsn);
    EXPECT_EQ(loaded.state.nodes.size(), c.node ? 1u : 0u);
    if (c.node) {
      EXPECT_TRUE(loaded.state.nodes.contains(*c.node));
    }
    EXPECT_EQ(loaded.state.store.index().len(), c.node ? 1u : 0u);
  }
}

TEST_F(LoadSnapshotTest, NoDirectoryOrNoFileGivesAnEmptyGraphAtZero) {
  auto none = load_snapshot(std::nullopt, std::nullopt, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->lsn, 0u);
  EXPECT_TRUE(none->state.nodes.empty());
  LoadedGraph missing = load();
  EXPECT_EQ(missing.lsn, 0u);
  EXPECT_TRUE(missing.state.nodes.empty());
}

// Every list is rebuilt; of two nodes with one id the later stays, also in the vector index; of
// two records or edge properties with one key the later stays.
TEST_F(LoadSnapshotTest, RebuildKeepsTheLaterOfTwoEntriesWithOneKey) {
  GraphSnapshot s;
  s.lsn = 3;
  s.nodes = {node(1, {1.0f, 0.0f}, "first"), node(2, {0.0f, 1.0f}, "two"), node(1, {}, "second")};
  s.edges = {{"r", 1, 2, 0.5f}, {"r", 1, 2, 0.75f}, {"q", 2, 1, 1.0f}};
  s.idempotency = {{"k", {1}}, {"k", {2}}};
  s.edge_properties = {{"r", {{"a", "1"}}, 1, 2}, {"r", {{"a", "2"}}, 1, 2}};
  write(s);

  LoadedGraph loaded = load();
  EXPECT_EQ(loaded.lsn, 3u);
  EXPECT_EQ(loaded.state.nodes.at(1).text, "second");
  EXPECT_EQ(loaded.state.store.index().len(), 1u);  // node 1's vector went with its empty embedding
  EXPECT_EQ(loaded.state.store.edges_of(1), (std::vector<graph::AdjacentEdge>{{"r", 2, 0.75f}}));
  EXPECT_EQ(loaded.state.store.edges_of(2), (std::vector<graph::AdjacentEdge>{{"q", 1, 1.0f}}));
  EXPECT_EQ(loaded.state.idempotency.at("k"), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(loaded.state.edge_properties.at(graph::EdgeKey{1, 2, "r"}), (core::model::StringMap{{"a", "2"}}));
}

// A file placed from outside may be anything. A bad newest file fails the load with its error and
// is never passed over for an older one, which the log may not continue; the files stay as they
// were, and a target below the bad file still loads the older one.
TEST_F(LoadSnapshotTest, BadNewestFileFailsTheLoadInsteadOfFallingBack) {
  auto good = storage::testing::encode_snapshot(snapshot_at(9, 90));
  ASSERT_TRUE(good.has_value());
  auto cut = *good;
  cut.resize(cut.size() - 8);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> place;  // puts the bad file of lsn 9 at the path
    RepositoryErrc code;
    std::optional<snapshot::SnapshotErrc> inner;
  };
  const Case cases[] = {
      {"does not decode", [&](const fs::path& p) { storage::testing::write_file(p, cut); },
       RepositoryErrc::Deserialization, std::nullopt},
      {"too short", [&](const fs::path& p) { storage::testing::write_file(p, bytes_of("garbage!")); },
       RepositoryErrc::Deserialization, std::nullopt},
      {"records another lsn",
       [&](const fs::path& p) {
         auto other = storage::testing::encode_snapshot(snapshot_at(8, 80));
         ASSERT_TRUE(other.has_value());
         storage::testing::write_file(p, *other);
       },
       RepositoryErrc::Deserialization, std::nullopt},
      {"cannot be read", [](const fs::path& p) { fs::create_directories(p); }, RepositoryErrc::Snapshot,
       snapshot::SnapshotErrc::Io},
  };
  write(snapshot_at(5, 50));
  const fs::path newest = dir() / snapshot::snapshot_file_name(9);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(newest);
    c.place(newest);
    const auto before = fs::is_regular_file(newest) ? storage::testing::read_file(newest) : std::vector<std::byte>{};
    for (const std::optional<std::uint64_t> target : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{9}}) {
      auto loaded = load_snapshot(dir(), target, {});
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error().code, c.code);
      EXPECT_EQ(loaded.error().snapshot.has_value(), c.inner.has_value());
      if (c.inner && loaded.error().snapshot) {
        EXPECT_EQ(loaded.error().snapshot->code, *c.inner);
      }
    }
    if (fs::is_regular_file(newest)) {
      EXPECT_EQ(storage::testing::read_file(newest), before);
    }
    LoadedGraph older = load(8);
    EXPECT_EQ(older.lsn, 5u);
    EXPECT_TRUE(older.state.nodes.contains(50));
  }
}

TEST_F(LoadSnapshotTest, UnlistableDirectoryIsASnapshotIoError) {
  storage::testing::write_file(dir_.path() / "file", bytes_of("x"));
  auto loaded = load_snapshot(dir_.path() / "file", std::nullopt, {});
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().code, RepositoryErrc::Snapshot);
  ASSERT_TRUE(loaded.error().snapshot.has_value());
  EXPECT_EQ(loaded.error().snapshot->code, snapshot::SnapshotErrc::Io);
}

TEST(ApplyWalFrameTest, SkipsFramesUpToTheSnapshotAndRejectsUndecodableOnesAfterIt) {
  graph::GraphState state({});
  const auto garbage = bytes_of("not an entry");
  EXPECT_TRUE(apply_wal_frame(5, state, 5, garbage).has_value());

  auto failed = apply_wal_frame(5, state, 6, garbage);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, wal::WalErrc::CorruptEntry);

  auto entry = batch({put(node(1)), put(node(2)), put(edge(1, 2, "r"))}).encode();
  ASSERT_TRUE(entry.has_value());
  EXPECT_TRUE(apply_wal_frame(5, state, 3, *entry).has_value());
  EXPECT_TRUE(state.nodes.empty());
  EXPECT_TRUE(apply_wal_frame(5, state, 6, *entry).has_value());
  EXPECT_EQ(state.nodes.size(), 2u);
}

// A snapshot written from a replayed prefix, rebuilt, gives back the same graph.
TEST(RebuildTest, SnapshotOfAGraphRebuildsTheSameGraph) {
  graph::GraphState state({});
  graph::apply(batch({put(node(1, {1.0f, 0.0f}, "a", {{"k", "v"}})), put(node(2, {0.0f, 1.0f}, "b")),
                      put(node(3)), put(edge(1, 2, "r", 0.5f, {{"p", "q"}})), put(edge(1, 3, "s")),
                      put(edge(2, 1, "t")), record("key", {1, 2})}),
               state);
  graph::GraphState rebuilt = rebuild(storage::testing::snapshot_of(state, 4), {});
  testing::expect_same_graph(rebuilt, state);
}

// Frames over several batches, with re-puts, deletes and edges crossing batch edges, end as one
// apply after another leaves them; the ids of the frames asked for are noted in log order.
TEST(FrameApplierTest, BatchesEndAsFramesAppliedOneByOne) {
  constexpr std::uint64_t kFrames = 2 * FrameApplier::kBatchFrames + 37;
  graph::GraphState one_by_one({});
  graph::GraphState batched({});
  FrameApplier applier(3, batched);
  std::vector<std::uint64_t> touched;
  std::vector<std::uint64_t> expected_touched;
  for (std::uint64_t lsn = 1; lsn <= kFrames; ++lsn) {
    std::vector<wal::GraphOp> ops = {put(node(lsn % 700, {1.0f, float(lsn)}, "n" + std::to_string(lsn)))};
    if (lsn > 1) ops.push_back(put(edge(lsn % 700, (lsn - 1) % 700, "r", float(lsn))));
    if (lsn % 5 == 0) ops.push_back(del((lsn * 7) % 700));
    auto entry = batch(ops).encode();
    ASSERT_TRUE(entry.has_value());
    ASSERT_TRUE(apply_wal_frame(3, one_by_one, lsn, *entry).has_value());
    const bool note = lsn > kFrames / 2;
    if (note && lsn > 3) {
      expected_touched.push_back(lsn % 700);
      if (lsn % 5 == 0) expected_touched.push_back((lsn * 7) % 700);
    }
    ASSERT_TRUE(applier.add(lsn, 0, *entry, note ? &touched : nullptr).has_value());
  }
  ASSERT_TRUE(applier.finish().has_value());
  testing::expect_same_graph(batched, one_by_one);
  EXPECT_EQ(touched, expected_touched);
}

// The error line names the log, the frame's offset and its lsn.
TEST(FrameApplierTest, UndecodableFrameStopsTheBatchAfterTheFramesBeforeIt) {
  graph::GraphState state({});
  FrameApplier applier(0, state, "data/graph.wal");
  auto good = batch({put(node(1))}).encode();
  auto later = batch({put(node(2))}).encode();
  ASSERT_TRUE(good.has_value() && later.has_value());
  core::testing::LogCapture logs;
  ASSERT_TRUE(applier.add(1, 0, *good, nullptr).has_value());
  ASSERT_TRUE(applier.add(2, 300, bytes_of("not an entry"), nullptr).has_value());
  ASSERT_TRUE(applier.add(3, 328, *later, nullptr).has_value());
  auto failed = applier.finish();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, wal::WalErrc::CorruptEntry);
  EXPECT_EQ(state.nodes.size(), 1u);
  EXPECT_TRUE(state.nodes.contains(1));
  const auto logged = logs.with_message("log frame does not decode as a graph entry");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].fields.at("path"), "data/graph.wal");
  EXPECT_EQ(logged[0].fields.at("offset"), 300u);
  EXPECT_EQ(logged[0].fields.at("lsn"), 2u);
}

// A batch decodes and is applied while the next is gathered: its failure comes from a later add or
// from finish, with its frames before the bad one applied and none after it, nor any later batch.
TEST(FrameApplierTest, UndecodableFrameOfADecodingBatchFailsBeforeTheNextBatchIsApplied) {
  graph::GraphState state({});
  std::optional<wal::WalError> failure;
  {
    FrameApplier applier(0, state);
    for (std::uint64_t lsn = 1; lsn <= 2 * FrameApplier::kBatchFrames && !failure; ++lsn) {
      auto entry = lsn == 5 ? bytes_of("not an entry") : *batch({put(node(lsn))}).encode();
      if (auto added = applier.add(lsn, 0, std::move(entry), nullptr); !added) failure = added.error();
    }
    // The failure comes from a later add or, at the latest, from finish.
    if (!failure) {
      if (auto finished = applier.finish(); !finished) failure = finished.error();
    }
  }
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->code, wal::WalErrc::CorruptEntry);
  EXPECT_EQ(state.nodes.size(), 4u);
  for (std::uint64_t id = 1; id <= 4; ++id) EXPECT_TRUE(state.nodes.contains(id)) << id;
}

// Dropped before finish, the applier waits for the batch it is applying, and nothing is applied
// after it is gone: the state holds the whole first batch or none of it, never the frames gathered
// after it.
TEST(FrameApplierTest, ApplierDroppedWhileABatchDecodesAppliesNothingMore) {
  for (int round = 0; round < 20; ++round) {
    graph::GraphState state({});
    {
      FrameApplier applier(0, state);
      for (std::uint64_t lsn = 1; lsn <= FrameApplier::kBatchFrames + 3; ++lsn) {
        ASSERT_TRUE(applier.add(lsn, 0, *batch({put(node(lsn))}).encode(), nullptr).has_value());
      }
    }
    const std::size_t held = state.nodes.size();
    ASSERT_TRUE(held == 0 || held == FrameApplier::kBatchFrames) << held;
    EXPECT_FALSE(state.nodes.contains(FrameApplier::kBatchFrames + 1));
  }
}

}  // namespace
}  // namespace storage::repo::replay
