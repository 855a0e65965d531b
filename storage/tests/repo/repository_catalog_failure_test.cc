// Catalog writes that fail, as commits and the open meet them: a record of a failed commit that
// cannot be cut off the catalog's journal, a catalog that cannot be rewritten at open, and one
// that still names the positions of a log tail cut off at open. The store goes on where it can,
// starts again once the cause is gone, and no instant is ever answered with a position it did not
// hold.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/testing/test_child.h"
#include "repo/repo_fixture.h"
#include "storage/snapshot/catalog_journal.h"
#include "storage/testing/faulty_wal_file.h"
#include "storage/wal/wal_frame.h"
#include "testing/broken_descriptors.h"

namespace storage::repo {
namespace {

namespace fs = std::filesystem;
using namespace storage::graph::testing;
using namespace storage::repo::testing;
using storage::testing::FaultPlan;

class RepositoryCatalogFailureTest : public ClockedRepoFixture {
 protected:
  // A copy of the data directory as a process killed now leaves it.
  fs::path copy_as_killed() {
    const fs::path copy = dir_.path() / "killed";
    fs::remove_all(copy);
    fs::copy(data_dir(), copy, fs::copy_options::recursive);
    fs::remove(copy / "graph.lock");
    return copy;
  }
  // That copy, opened at `at_ms`.
  std::unique_ptr<Repository> open_killed_copy(std::uint64_t at_ms) {
    const fs::path copy = copy_as_killed();
    now_ = at_ms;
    auto opened = Repository::open(options_in(copy));
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : message(opened.error()));
    return opened ? std::move(*opened) : nullptr;
  }
  // Makes every rewrite of the catalog file fail: a directory that holds a file stands where its
  // temporary sibling is written.
  void block_catalog_rewrites(const fs::path& dir) {
    fs::create_directories(snapshot::catalog_temp_path(snapshot::catalog_path(dir / "graph.wal")) / "blocked");
  }
  void unblock_catalog_rewrites(const fs::path& dir) {
    fs::remove_all(snapshot::catalog_temp_path(snapshot::catalog_path(dir / "graph.wal")));
  }
  static std::string answer(const Repository& r, std::int64_t t) {
    auto id = r.snapshot_id_as_of(t);
    return id ? *id : message(id.error());
  }

  std::shared_ptr<FaultPlan> plan_ = std::make_shared<FaultPlan>();
};

// A commit whose frame fails after its journal record was written ahead, and whose record then
// cannot be cut off the journal (the journal's disk fails too), leaves a record naming the lsn the
// next frame takes. While the catalog cannot be rewritten, the next commit is refused before its
// frame is written; a process killed meanwhile loses the record at the open (it lies past the
// log). Once the rewrite succeeds the commit goes on, and no instant before it finds it.
TEST_F(RepositoryCatalogFailureTest, CommitWaitsWhileARecordOfAFailedCommitStaysInTheJournal) {
  open_faulty(plan_);
  ASSERT_TRUE(commit_at(1, 1000).has_value());
  ASSERT_TRUE(commit_at(2, 2000).has_value());
  const fs::path journal = snapshot::catalog_journal_path(catalog_file());
  plan_->fail_append_at = plan_->appends + 1;
  plan_->on_failed_append = [&journal] { storage::testing::break_descriptors_of(journal); };
  block_catalog_rewrites(data_dir());
  auto failed = commit_at(3, 3000);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, RepositoryErrc::Wal);

  auto held = commit_at(4, 9000);
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().code, RepositoryErrc::Snapshot);
  ASSERT_TRUE(held.error().snapshot.has_value());
  EXPECT_EQ(held.error().snapshot->code, snapshot::SnapshotErrc::Io);
  EXPECT_FALSE(repo().get_node(4).has_value());
  EXPECT_EQ(repo().current_snapshot_id(), "wal-lsn-2");
  {
    auto killed = open_killed_copy(10'000);
    ASSERT_NE(killed, nullptr);
    EXPECT_EQ(answer(*killed, 5000), "wal-lsn-2");
    EXPECT_EQ(answer(*killed, 10'000), "wal-lsn-2");
  }

  unblock_catalog_rewrites(data_dir());
  ASSERT_TRUE(commit_at(4, 9000).has_value());
  EXPECT_EQ(repo().current_snapshot_id(), "wal-lsn-3");
  const auto killed = open_killed_copy(10'000);
  ASSERT_NE(killed, nullptr);
  for (const Repository* r : {&repo(), killed.get()}) {
    EXPECT_EQ(answer(*r, 2500), "wal-lsn-2");
    EXPECT_EQ(answer(*r, 5000), "wal-lsn-2");
    EXPECT_EQ(answer(*r, 9000), "wal-lsn-3");
  }
}

// An open that must rewrite the catalog (the log ahead of it after a crash, or entries past the
// log's end to drop) and cannot (a full disk) starts anyway: the entries and marks wait in memory,
// the answers are what the written catalog gives, and the next write that succeeds puts it all on
// disk, where the next open reads the same answers. Commits go on, except while the files still
// name the position the next frame takes (the journal's record of the lost frame): those wait,
// naming the cause, until the rewrite succeeds.
TEST_F(RepositoryCatalogFailureTest, CatalogThatCannotBeRewrittenAtOpenWaitsInMemory) {
  struct Case {
    const char* name;
    bool log_ahead;  // the journal lost its last records; otherwise the log lost its last frame
    std::vector<std::pair<std::int64_t, std::string>> answers;
  };
  const Case cases[] = {
      {"log ahead of the catalog",
       true,
       {{3500, "wal-lsn-3"}, {4500, "Snapshot not found: as-of-4500"}, {6500, "Snapshot not found: as-of-6500"},
        {100'000, "wal-lsn-6"}, {101'000, "wal-lsn-7"}}},
      {"catalog ahead of the log",
       false,
       {{3500, "wal-lsn-3"}, {5500, "wal-lsn-5"}, {100'000, "wal-lsn-5"}, {101'000, "wal-lsn-6"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    close();
    fs::remove_all(data_dir());
    for (std::uint64_t id = 1; id <= 6; ++id) ASSERT_TRUE(commit_at(id, 1000 * id).has_value());
    // The data directory becomes a crash's: the catalog file holds lsns 0 and 1, the journal the
    // rest.
    const fs::path killed = copy_as_killed();
    close();
    fs::remove_all(data_dir());
    fs::rename(killed, data_dir());
    const fs::path journal = snapshot::catalog_journal_path(catalog_file());
    if (c.log_ahead) {
      fs::resize_file(journal, fs::file_size(journal) - 2 * snapshot::catalog_journal::kRecordSize);
    } else {
      fs::resize_file(wal_path(), fs::file_size(wal_path()) - 1);
    }
    block_catalog_rewrites(data_dir());
    now_ = 100'000;
    Repository& r = reopen();
    EXPECT_EQ(r.sorted_node_ids().size(), c.log_ahead ? 6u : 5u);
    now_ = 101'000;
    if (!c.log_ahead) {
      auto held = commit({put_node(node(20))});
      ASSERT_FALSE(held.has_value());
      EXPECT_EQ(message(held.error()), "Snapshot error: IO error: Is a directory");
      EXPECT_EQ(r.current_snapshot_id(), "wal-lsn-5");
      unblock_catalog_rewrites(data_dir());
    }
    ASSERT_TRUE(commit({put_node(node(20))}).has_value());
    for (const auto& [t, id] : c.answers) EXPECT_EQ(answer(r, t), id) << t;

    unblock_catalog_rewrites(data_dir());
    ASSERT_TRUE(r.flush().has_value());
    EXPECT_FALSE(fs::exists(snapshot::catalog_temp_path(catalog_file())));
    const auto file = storage::testing::read_file(catalog_file());
    {
      // Everything is on disk: the files as the flush left them give the same answers. (After the
      // wait, the commit's entry went to the journal, which the close folds into the file.)
      const auto killed = open_killed_copy(200'000);
      ASSERT_NE(killed, nullptr);
      for (const auto& [t, id] : c.answers) EXPECT_EQ(answer(*killed, t), id) << t;
    }
    close();
    if (c.log_ahead) {
      EXPECT_EQ(storage::testing::read_file(catalog_file()), file);  // nothing was left for the close
    }
    now_ = 200'000;
    Repository& again = reopen();
    for (const auto& [t, id] : c.answers) EXPECT_EQ(answer(again, t), id) << t;
  }
}

// A log cut at a damaged frame (truncate_on_corruption) while the catalog cannot be rewritten (a
// directory holding a file where its temporary file goes): the catalog file still names the lost
// frames and entries, so commits wait, naming the cause, rather than write new frames at those
// positions. A process that tries to commit and then stops, cleanly or killed, leaves the files
// as they were, and once the obstacle is gone the store starts, commits at the freed positions,
// and starts again, cleanly stopped or killed. Time travel answers only positions the store held
// at the instant: the instants of the lost frames, and those until the next commit, are not
// placed.
TEST_F(RepositoryCatalogFailureTest, LogCutWhileTheCatalogCannotBeRewrittenStartsAgainOnceItCan) {
  if (const auto role = core::testing::test_child_role()) {
    // "<clean|kill> <held|free> <data directory>": opens, commits nodes 11 to 14 (refused while
    // held, else lsns 3 to 6 at 30000 to 33000) and stops as told.
    fs::remove_all(dir_.path());  // the child works in the parent's directory
    std::istringstream words(*role);
    std::string stop, phase, dir;
    words >> stop >> phase >> std::ws;
    std::getline(words, dir);
    const bool held = phase == "held";
    wal_options_.truncate_on_corruption = true;
    now_ = held ? 10'000 : 29'000;
    auto opened = Repository::open(options_in(dir));
    if (!opened) ::_exit(2);
    for (std::uint64_t i = 0; i < 4; ++i) {
      now_ = (held ? 11'000 : 30'000) + 1000 * i;
      auto done = (*opened)->commit(std::vector{put_node(node(11 + i))}, {});
      if (done.has_value() == held) ::_exit(3);
      if (held && message(done.error()) != "Snapshot error: IO error: Is a directory") ::_exit(4);
    }
    if (stop == "kill") ::raise(SIGKILL);
    opened->reset();
    ::_exit(0);
  }
  const auto run_child = [this](const std::string& stop, const std::string& phase) {
    const pid_t child = core::testing::spawn_test_child(stop + " " + phase + " " + data_dir().string());
    ASSERT_GE(child, 0);
    const auto status = core::testing::wait_for_test_child(child, std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value());
    if (stop == "kill") {
      ASSERT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
    } else {
      ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    }
  };
  const std::vector<std::pair<std::int64_t, std::string>> before_cut = {
      {500, "wal-lsn-0"},
      {1500, "wal-lsn-1"},
      {2500, "Snapshot not found: as-of-2500"},
      {4500, "Snapshot not found: as-of-4500"},
      {5500, "Snapshot not found: as-of-5500"},
      {12'000, "Snapshot not found: as-of-12000"},
      {20'000, "Snapshot not found: as-of-20000"},
  };
  const std::vector<std::pair<std::int64_t, std::string>> after_commits = {
      {29'999, "Snapshot not found: as-of-29999"},
      {30'000, "wal-lsn-3"},
      {31'500, "wal-lsn-4"},
      {33'000, "wal-lsn-6"},
      {50'000, "wal-lsn-6"},
  };
  for (const std::string stop : {"clean", "kill"}) {
    SCOPED_TRACE(stop);
    close();
    fs::remove_all(data_dir());
    wal_options_.truncate_on_corruption = true;
    now_ = 500;
    repo();
    for (std::uint64_t id = 1; id <= 5; ++id) ASSERT_TRUE(commit_at(id, 1000 * id).has_value());
    close();
    ASSERT_EQ(snapshot::SnapshotCatalog::load(catalog_file())->file_binding().last.lsn, 5u);

    // Frame 3's payload gets a flipped byte; the catalog cannot be rewritten.
    auto log = storage::testing::read_file(wal_path());
    std::size_t frame_start = 0;
    for (int frame = 1; frame < 3; ++frame) {
      const auto header = wal::decode_frame_header(std::span<const std::byte, 16>(log.data() + frame_start, 16));
      frame_start += wal::WalFrame::kHeaderSize + header.len;
    }
    const std::size_t two_frames = frame_start;
    log[frame_start + wal::WalFrame::kHeaderSize + 2] ^= std::byte{0x10};
    storage::testing::write_file(wal_path(), log);
    block_catalog_rewrites(data_dir());
    const auto catalog_before = storage::testing::read_file(catalog_file());

    run_child(stop, "held");
    EXPECT_EQ(fs::file_size(wal_path()), two_frames);
    EXPECT_EQ(storage::testing::read_file(catalog_file()), catalog_before);

    unblock_catalog_rewrites(data_dir());
    now_ = 20'000;
    {
      Repository& r = reopen();
      EXPECT_EQ(r.sorted_node_ids(), (std::vector<std::uint64_t>{1, 2}));
      EXPECT_EQ(r.current_snapshot_id(), "wal-lsn-2");
      for (const auto& [t, id] : before_cut) EXPECT_EQ(answer(r, t), id) << t;
      close();
    }

    run_child(stop, "free");
    now_ = 50'000;
    Repository& r = reopen();
    EXPECT_EQ(r.sorted_node_ids(), (std::vector<std::uint64_t>{1, 2, 11, 12, 13, 14}));
    EXPECT_EQ(r.current_snapshot_id(), "wal-lsn-6");
    for (const auto& answers : {before_cut, after_commits}) {
      for (const auto& [t, id] : answers) EXPECT_EQ(answer(r, t), id) << t;
    }
  }
}

}  // namespace
}  // namespace storage::repo
