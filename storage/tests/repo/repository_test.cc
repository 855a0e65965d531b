#include "storage/repo/repository.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/testing/log_capture.h"

#include "repo/repo_fixture.h"

namespace storage::repo {
namespace {

namespace fs = std::filesystem;
using namespace storage::graph::testing;
using namespace storage::repo::testing;
using session::SessionOwner;

class RepositoryTest : public RepoFixture {};

TEST_F(RepositoryTest, EmptyDirectoryOpensAnEmptyGraphWithTheCatalogAtZero) {
  Repository& r = repo();
  EXPECT_TRUE(fs::exists(wal_path()));
  EXPECT_EQ(fs::file_size(wal_path()), 0u);
  EXPECT_EQ(r.current_snapshot_id(), "wal-lsn-0");
  EXPECT_EQ(catalog_lsns(), (std::vector<std::uint64_t>{0}));
  EXPECT_TRUE(r.sorted_node_ids().empty());
  EXPECT_FALSE(r.embedding_dimension().has_value());
  EXPECT_EQ(r.memory(), normalize_index_memory({}));
  EXPECT_FALSE(r.memory().note.has_value());
}

TEST(RepositoryOptionsTest, StartUpOptionsSyncEveryAppendAndPassPayloadsThrough) {
  const RepositoryOptions o = RepositoryOptions::create("/d/graph.wal", "/d/snapshots");
  EXPECT_EQ(o.wal_path, "/d/graph.wal");
  EXPECT_EQ(o.snapshot_dir, fs::path("/d/snapshots"));
  EXPECT_EQ(o.wal, wal::WalOptions{});
  EXPECT_TRUE(std::holds_alternative<wal::SyncPolicy::Always>(o.wal.sync_policy.rule));
  EXPECT_FALSE(o.wal.truncate_on_corruption);
  EXPECT_NE(dynamic_cast<const wal::PassThroughCipher*>(o.cipher.get()), nullptr);
  EXPECT_EQ(o.index_memory, IndexMemoryOptions{});
}

TEST_F(RepositoryTest, CommitIsDurableRecordedAndVisibleAndSurvivesReopen) {
  commit_ok({put_node(node(1, {1.0f, 0.0f}, "one", {{"k", "v"}})), put_node(node(2, {0.0f, 1.0f}, "two")),
             put_edge(edge(1, 2, "mentions", 0.5f, {{"p", "q"}}))},
            {{"key", {1, 2}}});
  commit_ok({put_edge(edge(2, 1, "back"))});
  EXPECT_EQ(current_lsn(), 2u);
  EXPECT_EQ(catalog_lsns(), (std::vector<std::uint64_t>{0, 1, 2}));

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Repository& r = round == 0 ? repo() : reopen();
    EXPECT_EQ(r.get_node(1)->text, "one");
    EXPECT_EQ(r.sorted_node_ids(), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(r.neighbors(1, nullptr), (std::vector<graph::AdjacentEdge>{{"mentions", 2, 0.5f}}));
    EXPECT_EQ(r.lookup_idempotency("key"), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(r.edge_properties_of(std::vector<graph::EdgeKey>{{1, 2, "mentions"}, {2, 1, "back"}}).size(), 1u);
    EXPECT_EQ(r.embedding_dimension(), 2u);
    EXPECT_EQ(r.search_with_session(std::vector<float>{1.0f, 0.0f}, 1, nullptr).at(0).first, 1u);
  }
  // Reopening records nothing new: lsn 2 is already the last entry.
  EXPECT_EQ(catalog_lsns(), (std::vector<std::uint64_t>{0, 1, 2}));
}

TEST_F(RepositoryTest, InvalidBatchesAreRejectedWithNothingLoggedRecordedOrApplied) {
  commit_ok({put_node(node(1)), put_node(node(2))});
  struct Case {
    const char* name;
    std::vector<GraphMutation> mutations;
    RepositoryErrc code;
    std::string message;
  };
  const Case cases[] = {
      {"delete of a missing node", {delete_node(7)}, RepositoryErrc::NotFound, "Not found"},
      {"second delete of one id", {delete_node(1), delete_node(1)}, RepositoryErrc::NotFound, "Not found"},
      {"edge from a missing node", {put_edge(edge(9, 1, "r"))}, RepositoryErrc::InvalidTransaction,
       "Invalid transaction: edge source 9 does not exist"},
      {"edge to a node deleted earlier in the batch",
       {delete_node(2), put_edge(edge(1, 2, "r"))},
       RepositoryErrc::InvalidTransaction,
       "Invalid transaction: edge target 2 does not exist"},
      {"valid ops before the invalid one", {put_node(node(5)), put_edge(edge(5, 8, "r"))},
       RepositoryErrc::InvalidTransaction, "Invalid transaction: edge target 8 does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = commit(c.mutations, {{"new-key", {5}}});
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().code, c.code);
    EXPECT_EQ(message(done.error()), c.message);
  }
  EXPECT_EQ(current_lsn(), 1u);
  EXPECT_EQ(catalog_lsns(), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(repo().sorted_node_ids(), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_FALSE(repo().lookup_idempotency("new-key").has_value());
}

TEST_F(RepositoryTest, BatchesSeeTheirOwnEarlierPutsAndDeletes) {
  commit_ok({put_node(node(1))});
  commit_ok({put_node(node(5)), put_edge(edge(5, 1, "r")), put_node(node(6)), delete_node(6)});
  commit_ok({delete_node(1), put_node(node(1)), put_edge(edge(5, 1, "s"))});
  EXPECT_EQ(repo().sorted_node_ids(), (std::vector<std::uint64_t>{1, 5}));
  // Deleting node 1 removed the edge 5 -> 1 "r"; the new one stays.
  EXPECT_EQ(repo().neighbors(5, nullptr), (std::vector<graph::AdjacentEdge>{{"s", 1, 1.0f}}));
}

// A record whose key is known is never logged again; a commit left with nothing to log writes no
// frame. Of two new records with one key, both are logged and the first one stays.
TEST_F(RepositoryTest, KnownIdempotencyKeysAreNotLoggedAgain) {
  commit_ok({put_node(node(1))}, {{"k", {1}}, {"dup", {1}}, {"dup", {2}}});
  EXPECT_EQ(repo().lookup_idempotency("dup"), (std::vector<std::uint64_t>{1}));
  const auto size = fs::file_size(wal_path());
  commit_ok({}, {{"k", {9}}});
  EXPECT_EQ(fs::file_size(wal_path()), size);
  EXPECT_EQ(current_lsn(), 1u);
  EXPECT_EQ(repo().lookup_idempotency("k"), (std::vector<std::uint64_t>{1}));
  commit_ok({}, {});
  EXPECT_EQ(current_lsn(), 1u);
  EXPECT_FALSE(repo().lookup_idempotency("absent").has_value());
}

TEST_F(RepositoryTest, PointReadsCopyAndSortNodes) {
  commit_ok({put_node(node(9, {}, "nine")), put_node(node(3, {}, "three"))});
  const std::vector<std::uint64_t> ids = {9, 3, 9, 4};
  const auto nodes = repo().get_nodes(ids);
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].id, 3u);
  EXPECT_EQ(nodes[1].id, 9u);
  EXPECT_EQ(nodes[2].id, 9u);
  auto missing = repo().get_node(4);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, RepositoryErrc::NotFound);
  EXPECT_EQ(repo().node_ids(), (std::vector<std::uint64_t>{3, 9}));
  EXPECT_FALSE(repo().has_embeddings());
}

// Live reads merge a session's nodes and edges after releasing their lock, as the graph store does.
TEST_F(RepositoryTest, LiveReadsMergeTheSession) {
  commit_ok({put_node(node(1, {1.0f, 0.0f})), put_node(node(2, {0.0f, 1.0f})), put_node(node(3)),
             put_edge(edge(1, 3, "b", 1.0f)), put_edge(edge(1, 2, "a", 2.0f))});
  session::Session s = session::Session::create("s", std::chrono::seconds(60), session::SessionClock::now());
  s.nodes.emplace(7, node(7, {1.0f, 0.0f}));
  s.edges.push_back(edge(1, 3, "b", 9.0f));
  const std::vector<float> query = {1.0f, 0.0f};

  const auto hits = repo().vector_search(query, 2, &s);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].first, 1u);  // equal scores: ascending id
  EXPECT_EQ(hits[1].first, 7u);
  EXPECT_EQ(repo().search_with_session(query, 5, nullptr).size(), 2u);
  EXPECT_EQ(repo().neighbors(1, nullptr), (std::vector<graph::AdjacentEdge>{{"b", 3, 1.0f}, {"a", 2, 2.0f}}));
  EXPECT_EQ(repo().neighbors(1, &s), (std::vector<graph::AdjacentEdge>{{"a", 2, 2.0f}, {"b", 3, 9.0f}}));
}

TEST_F(RepositoryTest, SessionsBelongToTheirFirstOwnerCheckedWriter) {
  const SessionOwner a{"alice", "t1"};
  const SessionOwner b{"bob", "t1"};
  ASSERT_TRUE(repo().session_put_node_as("s", a, node(1)).has_value());
  auto denied = repo().session_put_node_as("s", b, node(2));
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(message(denied.error()), "Session access denied: s");

  auto as_a = repo().read_session("s", &a);
  ASSERT_TRUE(as_a.has_value() && as_a->has_value());
  EXPECT_EQ((*as_a)->nodes.size(), 1u);
  EXPECT_EQ((*as_a)->owner, a);
  EXPECT_EQ(repo().read_session("s", &b).error().code, RepositoryErrc::SessionAccessDenied);
  EXPECT_TRUE(repo().read_session("s", nullptr)->has_value());
  EXPECT_EQ(repo().session_expiry("s", &b).error().code, RepositoryErrc::SessionAccessDenied);
  EXPECT_EQ(*repo().session_expiry("s", &a), (*as_a)->expires_at);

  // A session written without owner check has no owner: every owner-checked read is refused.
  repo().session_put_node("open", node(3));
  EXPECT_EQ(repo().read_session("open", &a).error().code, RepositoryErrc::SessionAccessDenied);
  EXPECT_TRUE(repo().read_session("open", nullptr)->has_value());
  EXPECT_FALSE(repo().read_session("absent", &a)->has_value());
  EXPECT_FALSE(repo().session_expiry("absent", &a)->has_value());
  // Sessions are never logged.
  EXPECT_EQ(current_lsn(), 0u);
  EXPECT_FALSE(reopen().read_session("s", nullptr)->has_value());
}

TEST_F(RepositoryTest, SnapshotIdsFollowTheDurableLsnAndTheCatalogClock) {
  const auto before = static_cast<std::int64_t>(snapshot::now_ms());
  commit_ok({put_node(node(1))});
  EXPECT_EQ(repo().current_snapshot_id(), "wal-lsn-1");
  EXPECT_EQ(repo().snapshot_id_as_of(std::numeric_limits<std::int64_t>::max()), "wal-lsn-1");
  auto too_early = repo().snapshot_id_as_of(before - 60'000);
  ASSERT_FALSE(too_early.has_value());
  EXPECT_EQ(message(too_early.error()), "Snapshot not found: as-of-" + std::to_string(before - 60'000));
  EXPECT_EQ(repo().create_snapshot(1), false);
  EXPECT_EQ(repo().create_snapshot(0), false);
}

// A clock set back an hour for a second run: the second run's positions are stamped with the first
// run's last time, so an instant of the first run still finds its own position, not a later one.
TEST_F(RepositoryTest, ClockSetBackNeverShowsAnInstantALaterPosition) {
  constexpr std::uint64_t kBase = 1'800'000'000'000;
  std::uint64_t now = kBase;
  clock_ms_ = [&now] { return now; };
  repo();
  for (std::uint64_t id = 1; id <= 3; ++id) {
    now = kBase + 1000 * id;
    commit_ok({put_node(node(id))});
  }
  now = kBase + 3'600'000;
  close();
  now = kBase - 3'600'000 + 5'000;
  reopen();
  for (std::uint64_t id = 4; id <= 5; ++id) {
    now += 1000;
    commit_ok({put_node(node(id))});
  }
  for (std::uint64_t id = 1; id <= 3; ++id) {
    SCOPED_TRACE(id);
    EXPECT_EQ(repo().snapshot_id_as_of(static_cast<std::int64_t>(kBase + 1000 * id)), "wal-lsn-" + std::to_string(id));
    EXPECT_EQ(repo().snapshot_id_as_of(static_cast<std::int64_t>(kBase + 1000 * id - 1)),
              "wal-lsn-" + std::to_string(id - 1));
  }
  EXPECT_EQ(repo().snapshot_id_as_of(static_cast<std::int64_t>(kBase + 3'600'000)), "wal-lsn-5");
  EXPECT_FALSE(repo().snapshot_id_as_of(static_cast<std::int64_t>(now)).has_value());
}

// Under a sync policy that does not sync every append, the current snapshot id names only what is
// on disk; flush syncs and records the new position once.
TEST_F(RepositoryTest, FlushSyncsAndRecordsTheDurablePositionOnce) {
  wal_options_.sync_policy.rule = wal::SyncPolicy::EveryN{100};
  commit_ok({put_node(node(1))});
  commit_ok({put_node(node(2))});
  EXPECT_EQ(current_lsn(), 0u);
  EXPECT_EQ(catalog_lsns(), (std::vector<std::uint64_t>{0}));
  ASSERT_TRUE(repo().flush().has_value());
  EXPECT_EQ(current_lsn(), 2u);
  EXPECT_EQ(catalog_lsns(), (std::vector<std::uint64_t>{0, 2}));
  const auto modified = fs::last_write_time(catalog_file());
  ASSERT_TRUE(repo().flush().has_value());
  EXPECT_EQ(fs::last_write_time(catalog_file()), modified);
}

// A commit costs one journal record, not a rewrite of the catalog file, which stays a valid
// catalog of a prefix of the entries; dropping the repository folds the journal into the file.
// Only the store's first commit rewrites the file, to bind it to the log's first frame.
TEST_F(RepositoryTest, CommitsAppendToTheCatalogJournalAndCloseFoldsIt) {
  commit_ok({put_node(node(1))});
  EXPECT_EQ(snapshot::SnapshotCatalog::decode(storage::testing::read_file(catalog_file()))->size(), 2u);
  const auto file = storage::testing::read_file(catalog_file());
  for (std::uint64_t id = 2; id <= 5; ++id) commit_ok({put_node(node(id))});
  EXPECT_EQ(storage::testing::read_file(catalog_file()), file);
  EXPECT_EQ(catalog_lsns(), (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}));
  const fs::path journal = snapshot::catalog_journal_path(catalog_file());
  EXPECT_GT(fs::file_size(journal), 0u);
  const std::string last = repo().snapshot_id_as_of(std::numeric_limits<std::int64_t>::max()).value();
  close();
  EXPECT_EQ(fs::file_size(journal), 0u);
  const auto folded = snapshot::SnapshotCatalog::decode(storage::testing::read_file(catalog_file()));
  ASSERT_TRUE(folded.has_value());
  EXPECT_EQ(folded->size(), 6u);
  EXPECT_EQ(reopen().snapshot_id_as_of(std::numeric_limits<std::int64_t>::max()), last);
}

// A commit is acknowledged once its frame is durable: when its catalog entry cannot be written,
// the commit still succeeds and is applied (the next open replays the frame anyway), and so does a
// flush, whose log sync is what makes the frame durable. The entry waits in memory, with its
// commit's time, for the next write that succeeds; when none comes before the store closes, the
// next open records the position.
TEST_F(RepositoryTest, CommitWhoseCatalogWriteFailsSucceedsAndTheCatalogCatchesUp) {
  std::uint64_t now = 1'000'000;
  clock_ms_ = [&now] { return now; };
  repo();
  const fs::path journal = snapshot::catalog_journal_path(catalog_file());
  const auto catalog_file_lsns = [&] {
    const auto entries = snapshot::SnapshotCatalog::decode(storage::testing::read_file(catalog_file()));
    EXPECT_TRUE(entries.has_value());
    std::vector<std::uint64_t> lsns;
    for (const auto& e : entries.value_or(std::vector<snapshot::SnapshotCatalogEntry>{})) lsns.push_back(e.lsn);
    return lsns;
  };
  const fs::path temp = snapshot::catalog_temp_path(catalog_file());
  const auto block = [&] {  // neither the journal nor the catalog file can be written
    fs::create_directories(journal / "keep");
    fs::create_directories(temp / "keep");
  };
  const auto unblock = [&] {
    fs::remove_all(journal);
    fs::remove_all(temp);
  };
  block();
  now = 1'005'000;
  commit_ok({put_node(node(1))});
  EXPECT_EQ(current_lsn(), 1u);
  EXPECT_TRUE(repo().get_node(1).has_value());
  EXPECT_EQ(repo().snapshot_id_as_of(std::numeric_limits<std::int64_t>::max()), "wal-lsn-1");
  ASSERT_TRUE(repo().flush().has_value());
  EXPECT_EQ(catalog_file_lsns(), (std::vector<std::uint64_t>{0}));

  unblock();
  now = 1'009'000;
  ASSERT_TRUE(repo().flush().has_value());
  EXPECT_EQ(catalog_file_lsns(), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(catalog_lsns(), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(reopen().snapshot_id_as_of(1'005'000), "wal-lsn-1");
  EXPECT_EQ(repo().snapshot_id_as_of(1'004'999), "wal-lsn-0");

  // A later commit is validated against the applied graph, and its catalog write carries any entry
  // left in memory.
  block();
  commit_ok({put_node(node(2))});
  unblock();
  commit_ok({put_edge(edge(1, 2, "r"))});
  EXPECT_EQ(catalog_lsns(), (std::vector<std::uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(reopen().sorted_node_ids(), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(repo().neighbors(1, nullptr), (std::vector<graph::AdjacentEdge>{{"r", 2, 1.0f}}));

  // Closed before any write succeeded: the next open records the position.
  block();
  now = 1'020'000;
  commit_ok({put_node(node(5))});
  close();
  unblock();
  now = 1'030'000;
  EXPECT_EQ(reopen().snapshot_id_as_of(std::numeric_limits<std::int64_t>::max()), "wal-lsn-4");
  EXPECT_EQ(catalog_lsns().back(), 4u);
  EXPECT_TRUE(repo().get_node(5).has_value());
}

// One data directory, one process: the lock belongs to the open file, so a second open conflicts
// even within this process, and the error names the directory.
TEST_F(RepositoryTest, SecondOpenOfTheDataDirectoryFailsWhileTheFirstIsOpen) {
  repo();
  auto second = try_open();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code, RepositoryErrc::DirectoryInUse);
  EXPECT_EQ(message(second.error()),
            "Data directory is in use by another process: " + fs::absolute(data_dir()).lexically_normal().string());
  close();
  EXPECT_TRUE(try_open().has_value());
}

TEST_F(RepositoryTest, DirectoryInPlaceOfTheLockFileFailsTheOpenNamingIt) {
  const fs::path lock_file = data_dir() / "graph.lock";
  fs::create_directories(lock_file);
  core::testing::LogCapture logs;
  auto opened = try_open();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().code, RepositoryErrc::Wal);
  const auto logged = logs.with_message("data directory lock cannot be taken");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].fields.at("path"), lock_file.string());
  EXPECT_EQ(logged[0].fields.at("errno"), EISDIR);
}

// Readers run beside a writer; each read sees a whole commit or none of it.
TEST_F(RepositoryTest, ReadsRunConcurrentlyWithCommits) {
  repo();
  constexpr std::uint64_t kCommits = 50;
  std::latch started(2);
  std::thread writer([&] {
    started.arrive_and_wait();
    for (std::uint64_t i = 1; i <= kCommits; ++i) {
      auto done = repo_->commit(std::vector<GraphMutation>{put_node(node(2 * i, {1.0f, float(i)})),
                                                           put_node(node(2 * i + 1)),
                                                           put_edge(edge(2 * i, 2 * i + 1, "r"))},
                                std::vector<IdempotencyRecord>{});
      EXPECT_TRUE(done.has_value());
    }
  });
  started.arrive_and_wait();
  std::size_t last = 0;
  while (last < 2 * kCommits) {
    const auto ids = repo_->sorted_node_ids();
    EXPECT_EQ(ids.size() % 2, 0u);
    EXPECT_GE(ids.size(), last);
    last = ids.size();
    for (std::uint64_t id : ids) {
      if (id % 2 == 0) {
        EXPECT_FALSE(repo_->neighbors(id, nullptr).empty());
      }
    }
    repo_->search_with_session(std::vector<float>{1.0f, 1.0f}, 3, nullptr);
    repo_->current_snapshot_id();
  }
  writer.join();
  EXPECT_EQ(current_lsn(), kCommits);
}

TEST(RepositoryErrorTest, TextsAndDebugForms) {
  struct Case {
    RepositoryError error;
    std::string message;
    std::string debug;
  };
  const Case cases[] = {
      {RepositoryError::from_wal(wal::WalError{wal::WalErrc::CorruptEntry, {}, {}}), "WAL error: Corrupt entry",
       "Wal(CorruptEntry)"},
      {RepositoryError::of(RepositoryErrc::Serialization), "Serialization error", "Serialization"},
      {RepositoryError::of(RepositoryErrc::Deserialization), "Deserialization error", "Deserialization"},
      {RepositoryError::of(RepositoryErrc::NotFound), "Not found", "NotFound"},
      {RepositoryError::of(RepositoryErrc::InvalidTransaction, "x"), "Invalid transaction: x",
       "InvalidTransaction(x)"},
      {RepositoryError::of(RepositoryErrc::InvalidSnapshotId, "wal-9"), "Invalid snapshot id: wal-9",
       "InvalidSnapshotId(wal-9)"},
      {RepositoryError::of(RepositoryErrc::SnapshotNotFound, "wal-lsn-9"), "Snapshot not found: wal-lsn-9",
       "SnapshotNotFound(wal-lsn-9)"},
      {RepositoryError::of(RepositoryErrc::SnapshotNotConfigured), "Snapshot manager is not configured",
       "SnapshotNotConfigured"},
      {RepositoryError::from_snapshot(snapshot::SnapshotError{snapshot::SnapshotErrc::Deserialization, {}, {}}),
       "Snapshot error: Deserialization error", "Snapshot(Deserialization)"},
      {RepositoryError::of(RepositoryErrc::SessionAccessDenied, "s"), "Session access denied: s",
       "SessionAccessDenied(s)"},
      {RepositoryError::of(RepositoryErrc::DirectoryInUse, "/d"), "Data directory is in use by another process: /d",
       "DirectoryInUse(/d)"},
      {RepositoryError::from_wal(wal::WalError::from_io(std::make_error_code(std::errc::no_space_on_device))),
       "WAL error: IO error: No space left on device", "Wal(Io(Os { code: 28, kind: StorageFull, message: \"No space left on device\" }))"},
      {RepositoryError::from_wal(wal::WalError{wal::WalErrc::Failed, "sync failed", {}}),
       "WAL error: Log failed and could not be recovered: sync failed", "Wal(Failed(sync failed))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(message(c.error), c.message);
    EXPECT_EQ(debug_form(c.error), c.debug);
  }
  const auto io = RepositoryError::from_wal(wal::WalError::from_io(std::make_error_code(std::errc::no_space_on_device)));
  EXPECT_EQ(causes(io), (std::vector<std::string>{"IO error: No space left on device", "No space left on device"}));
}

}  // namespace
}  // namespace storage::repo
