// Crash-style tests of the repository: the log cut inside its last frame, a catalog naming
// positions the log lost, snapshot files beside the log, and a writer process killed mid-commit.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/log/log.h"
#include "core/testing/log_capture.h"
#include "core/testing/test_child.h"
#include "repo/repo_fixture.h"
#include "storage/repo/replay.h"
#include "storage/snapshot/snapshot_files.h"
#include "storage/testing/snapshot_writer.h"
#include "storage/snapshot/file_names.h"
#include "storage/wal/wal_frame.h"
#include "storage/wal/wal_reader.h"

namespace storage::repo {
namespace {

namespace fs = std::filesystem;
using namespace storage::graph::testing;
using namespace storage::repo::testing;
using storage::testing::bytes_of;
using storage::testing::read_file;
using storage::testing::write_file;

// What the live reads show of a graph, for comparing two opens.
struct Dump {
  std::vector<core::model::Node> nodes;
  std::map<std::uint64_t, std::vector<graph::AdjacentEdge>> edges;
  std::map<std::string, std::optional<std::vector<std::uint64_t>>> records;
  graph::EdgePropertyMap properties;
  std::vector<Repository::ScoredId> hits;

  friend bool operator==(const Dump&, const Dump&) = default;
};

Dump dump(const Repository& r, const std::vector<std::string>& keys, const std::vector<graph::EdgeKey>& edge_keys) {
  Dump d;
  const auto ids = r.sorted_node_ids();
  d.nodes = r.get_nodes(ids);
  for (std::uint64_t id : ids) d.edges[id] = r.neighbors(id, nullptr);
  for (const std::string& key : keys) d.records[key] = r.lookup_idempotency(key);
  d.properties = r.edge_properties_of(edge_keys);
  d.hits = r.search_with_session(std::vector<float>{1.0f, 0.5f}, 10, nullptr);
  return d;
}

class RepositoryRecoveryTest : public RepoFixture {
 protected:
  // The graph at `lsn`, replayed from the log file alone.
  graph::GraphState state_at(std::uint64_t lsn) {
    graph::GraphState state({});
    wal::PassThroughCipher cipher;
    auto read = wal::read_log_up_to(wal_path(), lsn, {}, cipher, [&](std::uint64_t at, std::vector<std::byte> bytes) {
      return replay::apply_wal_frame(0, state, at, bytes);
    });
    EXPECT_EQ(read, lsn);
    return state;
  }

  // Eight commits of every kind (frames 1 to 8); what a dump of them asks for.
  void commit_history() {
    commit_ok({put_node(node(1, {1.0f, 0.0f}, "one")), put_node(node(2, {0.0f, 1.0f}, "two"))}, {{"a", {1, 2}}});
    commit_ok({put_edge(edge(1, 2, "r", 0.5f, {{"p", "1"}})), put_node(node(3, {1.0f, 1.0f}))});
    commit_ok({put_edge(edge(2, 3, "s")), put_edge(edge(3, 1, "t", 2.0f, {{"p", "3"}}))});
    commit_ok({put_node(node(4, {0.5f, 0.5f}, "four", {{"k", "v"}}))}, {{"b", {4}}});
    commit_ok({put_edge(edge(1, 2, "r", 0.75f))});  // clears the properties, moves the entry
    commit_ok({delete_node(3), put_node(node(5, {2.0f, 1.0f}))});
    commit_ok({put_node(node(2, {0.0f, 2.0f}, "two again")), put_edge(edge(5, 2, "u"))}, {{"a", {9}}, {"c", {5}}});
    commit_ok({put_edge(edge(4, 5, "v", 1.0f, {{"p", "8"}}))});
  }
  Dump history_dump(const Repository& r) const {
    return dump(r, {"a", "b", "c", "d"}, {{1, 2, "r"}, {3, 1, "t"}, {4, 5, "v"}, {2, 3, "s"}});
  }

  // Drops the log's first `frames` frames, as a log that begins after a snapshot of them is left,
  // with the catalog and its journal, which name the frames dropped.
  void drop_first_frames(std::size_t frames) const {
    const auto log = read_file(wal_path());
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < frames; ++i) {
      at += wal::WalFrame::kHeaderSize +
            wal::decode_frame_header(std::span<const std::byte, wal::WalFrame::kHeaderSize>(log.data() + at,
                                                                                            wal::WalFrame::kHeaderSize))
                .len;
    }
    write_file(wal_path(), std::vector<std::byte>(log.begin() + static_cast<std::ptrdiff_t>(at), log.end()));
    fs::remove(catalog_file());
    fs::remove(snapshot::catalog_journal_path(catalog_file()));
  }
};

// Cut anywhere inside the last frame, the log loses exactly that commit, the catalog entry the
// commit recorded is dropped, and the next commit takes the freed position.
TEST_F(RepositoryRecoveryTest, TornLastFrameIsCutWithItsCatalogEntry) {
  commit_ok({put_node(node(1))});
  commit_ok({put_node(node(2))});
  const auto two_frames = fs::file_size(wal_path());
  commit_ok({put_node(node(3))}, {{"k", {3}}});
  close();
  const auto log = read_file(wal_path());
  const auto catalog = read_file(catalog_file());

  for (auto cut = two_frames; cut < log.size(); ++cut) {
    SCOPED_TRACE(cut);
    write_file(wal_path(), log);
    fs::resize_file(wal_path(), cut);
    write_file(catalog_file(), catalog);
    Repository& r = reopen();
    EXPECT_EQ(fs::file_size(wal_path()), two_frames);
    EXPECT_EQ(r.sorted_node_ids(), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_FALSE(r.lookup_idempotency("k").has_value());
    EXPECT_EQ(r.current_snapshot_id(), "wal-lsn-2");
    EXPECT_EQ(catalog_lsns(), (std::vector<std::uint64_t>{0, 1, 2}));
  }
  commit_ok({put_node(node(4))});
  EXPECT_EQ(current_lsn(), 3u);
  EXPECT_EQ(reopen().sorted_node_ids(), (std::vector<std::uint64_t>{1, 2, 4}));
  EXPECT_EQ(catalog_lsns(), (std::vector<std::uint64_t>{0, 1, 2, 3}));
}

// The same with the entries still in the catalog's journal, as a killed process leaves them: the
// open drops the journal's entry for the lost frame, and the freed position is recorded again with
// its new time, which is what a later open reads back. (The last record of a journal one past the
// log's end may be one written ahead of a frame that never reached the log, so its loss does not
// mark the entry before it.)
TEST_F(RepositoryRecoveryTest, TornLastFrameDropsItsJournalEntryToo) {
  if (const auto role = core::testing::test_child_role()) {
    fs::remove_all(dir_.path());  // the child works in the parent's directory
    auto opened = Repository::open(options_in(*role));
    if (!opened) ::_exit(2);
    for (std::uint64_t id = 1; id <= 3; ++id) {
      if (!(*opened)->commit(std::vector{put_node(node(id))}, {})) ::_exit(3);
    }
    ::_exit(0);  // no clean shutdown: the entries stay in the journal
  }
  const pid_t child = core::testing::spawn_test_child(data_dir().string());
  ASSERT_GE(child, 0);
  const auto status = core::testing::wait_for_test_child(child, std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  const fs::path journal = snapshot::catalog_journal_path(catalog_file());
  ASSERT_GT(fs::file_size(journal), 0u);
  EXPECT_EQ(catalog_lsns(), (std::vector<std::uint64_t>{0, 1, 2, 3}));
  fs::resize_file(wal_path(), fs::file_size(wal_path()) - 1);

  Repository& r = reopen();
  EXPECT_EQ(r.current_snapshot_id(), "wal-lsn-2");
  EXPECT_EQ(catalog_lsns(), (std::vector<std::uint64_t>{0, 1, 2}));
  const auto before = static_cast<std::int64_t>(snapshot::now_ms());
  commit_ok({put_node(node(4))});
  EXPECT_EQ(catalog_lsns(), (std::vector<std::uint64_t>{0, 1, 2, 3}));
  auto latest = reopen().snapshot_id_as_of(std::numeric_limits<std::int64_t>::max());
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(*latest, "wal-lsn-3");
  // The entry of lsn 3 carries the time of the new commit, not the lost one's.
  auto just_before = repo().snapshot_id_as_of(before - 1);
  ASSERT_TRUE(just_before.has_value());
  EXPECT_EQ(*just_before, "wal-lsn-2");
}

TEST_F(RepositoryRecoveryTest, CatalogEntriesPastTheRecoveredLogAreDropped) {
  for (std::uint64_t id = 1; id <= 6; ++id) commit_ok({put_node(node(id))});
  close();
  snapshot::SnapshotCatalog catalog(catalog_file(), {{"wal-lsn-3", 3, 1000}, {"wal-lsn-6", 6, 2000}, {"wal-lsn-10", 10, 3000}});
  ASSERT_TRUE(catalog.persist().has_value());
  reopen();
  // 6 is no newer than the last entry left, so nothing is recorded. Position 10 was current for a
  // while after 6 that nothing places now: instants from 6's time on are not answered.
  EXPECT_EQ(catalog_lsns(), (std::vector<std::uint64_t>{3, 6}));
  EXPECT_EQ(repo().snapshot_id_as_of(1500), "wal-lsn-3");
  auto after_six = repo().snapshot_id_as_of(2500);
  ASSERT_FALSE(after_six.has_value());
  EXPECT_EQ(after_six.error().code, RepositoryErrc::SnapshotNotFound);
}

// A catalog whose metadata cannot be read is not taken for an absent one: the open fails and the
// history is left for the operator, instead of being replaced by a single entry.
TEST_F(RepositoryRecoveryTest, CatalogThatCannotBeStattedFailsTheOpenAndIsKept) {
  for (std::uint64_t id = 1; id <= 3; ++id) commit_ok({put_node(node(id))});
  close();
  const fs::path kept = data_dir() / "catalog.kept";
  fs::rename(catalog_file(), kept);
  fs::create_symlink(catalog_file().filename(), catalog_file());  // a link to itself: ELOOP
  auto refused = try_open();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, RepositoryErrc::Snapshot);
  ASSERT_TRUE(refused.error().snapshot.has_value());
  EXPECT_EQ(refused.error().snapshot->code, snapshot::SnapshotErrc::Io);
  EXPECT_TRUE(fs::is_symlink(catalog_file()));

  fs::remove(catalog_file());
  fs::rename(kept, catalog_file());
  reopen();
  EXPECT_EQ(catalog_lsns(), (std::vector<std::uint64_t>{0, 1, 2, 3}));
}

// A snapshot file at lsn 5 plus the log frames after it rebuild the graph that replaying the whole
// log rebuilds.
TEST_F(RepositoryRecoveryTest, SnapshotFilePlusLogGivesTheSameGraphAsFullReplay) {
  commit_history();
  close();
  const Dump full = history_dump(reopen());
  EXPECT_EQ(full.nodes.size(), 4u);
  close();

  ASSERT_TRUE(storage::testing::write_snapshot_file(snapshot_dir(), storage::testing::snapshot_of(state_at(5), 5)));
  std::optional<std::uint64_t> started_at;
  const auto previous = core::log::set_observer(
      [&](core::log::Level, std::string_view, std::string_view text, const core::log::Fields& fields) {
        if (text == "graph store opened") started_at = fields.at("snapshot_lsn").get<std::uint64_t>();
      });
  const Dump from_snapshot = history_dump(reopen());
  core::log::set_observer(previous);
  EXPECT_EQ(started_at, 5u);
  EXPECT_EQ(from_snapshot, full);
}

// A log may begin right after the newest snapshot file, which stands for the frames before it: the
// file of lsn 5 beside frames 6 to 8 rebuilds the whole graph, the next commit takes lsn 9 and
// survives a restart, and views and time travel answer from the file and the frames after it (one
// at a position the log holds no frames up to is refused, as one past a log's end is). Without the
// file, frames are missing: the open fails at offset 0 and changes nothing.
TEST_F(RepositoryRecoveryTest, LogThatBeginsAfterTheSnapshotFileOpensOnlyBesideIt) {
  commit_history();
  close();
  const Dump full = history_dump(reopen());
  close();
  const graph::GraphState at_two = state_at(2);
  const graph::GraphState at_five = state_at(5);
  ASSERT_TRUE(storage::testing::write_snapshot_file(snapshot_dir(), storage::testing::snapshot_of(at_two, 2)));
  ASSERT_TRUE(storage::testing::write_snapshot_file(snapshot_dir(), storage::testing::snapshot_of(at_five, 5)));
  const std::vector<std::uint64_t> at_seven = reopen().view_at_snapshot("wal-lsn-7")->sorted_node_ids();
  close();
  drop_first_frames(5);

  std::uint64_t now = 1000;
  clock_ms_ = [&now] { return now; };
  Repository& r = reopen();
  EXPECT_EQ(history_dump(r), full);
  EXPECT_EQ(r.current_snapshot_id(), "wal-lsn-8");
  now = 2000;
  commit_ok({put_node(node(9, {1.0f, 0.25f}, "nine"))});
  EXPECT_EQ(current_lsn(), 9u);
  now = 3000;
  commit_ok({delete_node(9)});
  Repository& again = reopen();
  EXPECT_FALSE(again.get_node(9).has_value());
  EXPECT_EQ(current_lsn(), 10u);

  struct Case {
    const char* id;
    std::optional<std::vector<std::uint64_t>> nodes;  // nullopt: SnapshotNotFound
  };
  const Case cases[] = {
      {"wal-lsn-9", std::vector<std::uint64_t>{1, 2, 4, 5, 9}},  // the file of 5 and frames 6 to 9
      {"wal-lsn-7", at_seven},
      {"wal-lsn-5", std::vector<std::uint64_t>{1, 2, 3, 4}},  // the file of 5 alone
      {"wal-lsn-2", std::vector<std::uint64_t>{1, 2, 3}},     // the file of 2 alone
      {"wal-lsn-4", std::nullopt},                            // the file of 2 and frames 3 and 4, gone
      {"wal-lsn-1", std::nullopt},                            // before the file of 2 and the log's first frame
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    core::testing::LogCapture logs;
    auto view = again.view_at_snapshot(c.id);
    if (!c.nodes) {
      ASSERT_FALSE(view.has_value());
      EXPECT_EQ(view.error().code, RepositoryErrc::SnapshotNotFound);
      // The log lost nothing: the position lies before its first frame.
      EXPECT_EQ(logs.with_message("position lies before the log's first frame, and no snapshot file holds it").size(),
                1u);
      EXPECT_TRUE(logs.with_message("log file ends before a durable position").empty());
      continue;
    }
    ASSERT_TRUE(view.has_value()) << message(view.error());
    EXPECT_EQ(view->sorted_node_ids(), *c.nodes);
  }
  auto as_of = again.snapshot_id_as_of(2500);
  ASSERT_TRUE(as_of.has_value());
  EXPECT_EQ(*as_of, "wal-lsn-9");
  EXPECT_EQ(again.view_at_snapshot(*as_of)->get_nodes(std::vector<std::uint64_t>{9}).size(), 1u);
  // The file of 5 gone while the repository is open, a view at 7 would start from the file of 2
  // and lack frames 3 to 5: it is refused rather than built short.
  const fs::path five = snapshot_dir() / snapshot::snapshot_file_name(5);
  const fs::path kept = dir_.path() / "snapshot_5.kept";
  fs::rename(five, kept);
  auto without_five = again.view_at_snapshot("wal-lsn-7");
  ASSERT_FALSE(without_five.has_value());
  EXPECT_EQ(without_five.error().code, RepositoryErrc::SnapshotNotFound);
  close();

  fs::remove(snapshot_dir() / snapshot::snapshot_file_name(2));
  std::map<fs::path, std::vector<std::byte>> files;
  for (const auto& entry : fs::recursive_directory_iterator(data_dir())) {
    if (entry.is_regular_file() && entry.path().extension() != ".lock") files[entry.path()] = read_file(entry.path());
  }
  core::testing::LogCapture logs;
  auto refused = try_open();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(message(refused.error()), "WAL error: Data integrity error (CRC mismatch)");
  // The line names the snapshot file that would hold the frames before the log's first.
  const auto logged = logs.with_message("log begins after frames that no snapshot file holds");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].fields.at("path"), wal_path().string());
  EXPECT_EQ(logged[0].fields.at("offset"), 0u);
  EXPECT_EQ(logged[0].fields.at("lsn"), 6u);
  EXPECT_EQ(logged[0].fields.at("last_intact_lsn"), 0u);
  EXPECT_EQ(logged[0].fields.at("max_first_lsn"), 1u);
  EXPECT_EQ(logged[0].fields.at("missing_snapshot_lsn"), 5u);
  for (const auto& [path, bytes] : files) EXPECT_EQ(read_file(path), bytes) << path;

  fs::rename(kept, five);
  EXPECT_EQ(reopen().get_nodes(std::vector<std::uint64_t>{1, 2, 4, 5}).size(), 4u);
}

// A bad newest snapshot file fails the open and every view at or above its lsn with its error; an
// older good file is not used instead, since the log beside it may not hold the frames in between.
// Views below the bad file's lsn still start from the older file.
TEST_F(RepositoryRecoveryTest, BadNewestSnapshotFileFailsTheOpenAndTheViewsAboveIt) {
  for (std::uint64_t id = 1; id <= 8; ++id) commit_ok({put_node(node(id))});
  close();
  ASSERT_TRUE(storage::testing::write_snapshot_file(snapshot_dir(), storage::testing::snapshot_of(state_at(5), 5)));
  // A good snapshot of lsn 7 whose name says 6: the recorded lsn does not match.
  auto mismatched = storage::testing::encode_snapshot(storage::testing::snapshot_of(state_at(7), 7));
  ASSERT_TRUE(mismatched.has_value());
  ASSERT_TRUE(storage::testing::write_snapshot_bytes(snapshot_dir(), 6, *mismatched));
  auto refused = try_open();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(message(refused.error()), "Deserialization error");

  fs::remove(snapshot_dir() / snapshot::snapshot_file_name(6));
  Repository& r = reopen();
  ASSERT_TRUE(storage::testing::write_snapshot_bytes(snapshot_dir(), 6, bytes_of("a damaged file from outside")));
  for (const char* id : {"wal-lsn-6", "wal-lsn-7"}) {
    SCOPED_TRACE(id);
    auto view = r.view_at_snapshot(id);
    ASSERT_FALSE(view.has_value());
    EXPECT_EQ(message(view.error()), "Deserialization error");
  }
  // The current position is copied from the live graph and reads no snapshot file.
  auto current = r.view_at_snapshot("wal-lsn-8");
  ASSERT_TRUE(current.has_value()) << message(current.error());
  EXPECT_EQ(current->sorted_node_ids().size(), 8u);
  auto below = r.view_at_snapshot("wal-lsn-5");
  ASSERT_TRUE(below.has_value()) << message(below.error());
  EXPECT_EQ(below->sorted_node_ids(), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  close();
  fs::remove(snapshot_dir() / snapshot::snapshot_file_name(6));
  fs::create_directories(snapshot_dir() / snapshot::snapshot_file_name(6));
  refused = try_open();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, RepositoryErrc::Snapshot);
  ASSERT_TRUE(refused.error().snapshot.has_value());
  EXPECT_EQ(refused.error().snapshot->code, snapshot::SnapshotErrc::Io);
}

// Frames at or below the snapshot's lsn are skipped without being decoded: a frame that does not
// decode fails the open only when it lies after the snapshot, naming the file, the frame's offset
// and its lsn; cutting the log there, the open keeps every frame before it.
TEST_F(RepositoryRecoveryTest, FramesUpToTheSnapshotAreNotDecoded) {
  const auto first = batch({put(node(1))}).encode();
  ASSERT_TRUE(first.has_value());
  {
    auto log = wal::Wal::open(wal_path(), {});
    ASSERT_TRUE(log.has_value());
    ASSERT_TRUE(log->append(*first).has_value());
    ASSERT_TRUE(log->append(bytes_of("not a graph entry")).has_value());
    ASSERT_TRUE(log->append(*batch({put(node(3))}).encode()).has_value());
  }
  const auto log_bytes = read_file(wal_path());
  {
    core::testing::LogCapture logs;
    auto refused = try_open();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(message(refused.error()), "WAL error: Corrupt entry");
    EXPECT_EQ(read_file(wal_path()), log_bytes);
    const auto logged = logs.with_message("log frame does not decode as a graph entry");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].fields.at("path"), wal_path().string());
    EXPECT_EQ(logged[0].fields.at("offset"), wal::WalFrame::kHeaderSize + first->size());
    EXPECT_EQ(logged[0].fields.at("lsn"), 2u);
  }

  snapshot::GraphSnapshot at_two;
  at_two.lsn = 2;
  at_two.nodes = {node(1), node(2)};
  ASSERT_TRUE(storage::testing::write_snapshot_file(snapshot_dir(), at_two));
  EXPECT_EQ(reopen().sorted_node_ids(), (std::vector<std::uint64_t>{1, 2, 3}));
  close();

  fs::remove_all(snapshot_dir());
  write_file(wal_path(), log_bytes);
  fs::resize_file(wal_path(), wal::WalFrame::kHeaderSize + first->size());
  fs::remove(catalog_file());
  fs::remove(snapshot::catalog_journal_path(catalog_file()));
  EXPECT_EQ(reopen().sorted_node_ids(), (std::vector<std::uint64_t>{1}));
}

TEST_F(RepositoryRecoveryTest, SnapshotPastTheEndOfTheLogFailsTheOpen) {
  commit_ok({put_node(node(1))});
  close();
  ASSERT_TRUE(storage::testing::write_snapshot_file(snapshot_dir(), snapshot::GraphSnapshot{.lsn = 9}));
  auto refused = try_open();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(message(refused.error()), "Snapshot not found: wal-lsn-9");
}

// A child process commits in a loop and reports each commit that returned; the parent kills it
// with SIGKILL at some point inside the loop, reopens, and finds every reported commit, with a
// snapshot id that never goes backwards. Every reported commit keeps its time-travel entry: the
// catalog (file and journal) names its lsn, and the instant the child read after the commit
// returned resolves to it or to a later position.
TEST_F(RepositoryRecoveryTest, KilledWriterLosesNoCommitThatReturned) {
  std::uint64_t next_id = 1;
  std::uint64_t last_lsn = 0;
  std::vector<std::uint64_t> acknowledged;
  struct Ack {
    std::uint64_t id;
    std::uint64_t lsn;
    std::uint64_t after_ms;
  };
  std::vector<Ack> acks;
  if (const auto role = core::testing::test_child_role()) {
    // The writer: "<pipe descriptor> <first node id> <data directory>".
    fs::remove_all(dir_.path());  // the child works in the parent's directory
    const int ack_fd = std::stoi(*role);
    const std::string rest = role->substr(role->find(' ') + 1);
    const std::uint64_t first_id = std::stoull(rest);
    auto opened = Repository::open(options_in(rest.substr(rest.find(' ') + 1)));
    if (!opened) ::_exit(2);
    for (std::uint64_t id = first_id;; ++id) {
      const std::vector<GraphMutation> mutations = {put_node(node(id, {1.0f, float(id)}, std::string(200, 'x')))};
      const std::vector<IdempotencyRecord> records = {{"key-" + std::to_string(id), {id}}};
      if (!(*opened)->commit(mutations, records)) ::_exit(3);
      const Ack ack{id, lsn_of((*opened)->current_snapshot_id()), snapshot::now_ms()};
      if (::write(ack_fd, &ack, sizeof ack) != sizeof ack) ::_exit(4);
    }
  }
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = core::testing::spawn_test_child(std::to_string(fds[1]) + " " + std::to_string(next_id) + " " +
                                                        data_dir().string());
    ASSERT_GE(child, 0);
    ::close(fds[1]);
    const std::size_t wanted = 3 + 7 * static_cast<std::size_t>(round);
    std::size_t got = 0;
    auto read_ack = [&](int timeout_ms) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) return false;
      Ack ack{};
      if (::read(fds[0], &ack, sizeof ack) != sizeof ack) return false;
      acknowledged.push_back(ack.id);
      acks.push_back(ack);
      return true;
    };
    while (got < wanted && read_ack(10'000)) ++got;
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself with status " << status;
    ASSERT_EQ(got, wanted);
    while (read_ack(0)) {
    }
    ::close(fds[0]);

    Repository& r = reopen();
    for (std::uint64_t id : acknowledged) {
      ASSERT_TRUE(r.get_node(id).has_value()) << id;
      ASSERT_EQ(r.lookup_idempotency("key-" + std::to_string(id)), (std::vector<std::uint64_t>{id}));
    }
    const std::uint64_t lsn = current_lsn();
    EXPECT_GE(lsn, last_lsn);
    EXPECT_GE(lsn, acknowledged.size());
    EXPECT_EQ(catalog_lsns().back(), lsn);
    const std::vector<std::uint64_t> catalog = catalog_lsns();
    for (const Ack& ack : acks) {
      ASSERT_TRUE(std::binary_search(catalog.begin(), catalog.end(), ack.lsn)) << ack.lsn;
      auto as_of = r.snapshot_id_as_of(static_cast<std::int64_t>(ack.after_ms));
      ASSERT_TRUE(as_of.has_value());
      ASSERT_GE(lsn_of(*as_of), ack.lsn);
    }
    last_lsn = lsn;
    next_id = r.sorted_node_ids().back() + 1;
    close();
  }
}

}  // namespace
}  // namespace storage::repo
