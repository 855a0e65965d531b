// Catalog writes that fail, as commits and the open meet them: a record of a failed commit that
// cannot be cut off the catalog's journal, and a catalog that cannot be rewritten at open. The
// store goes on where it can, and no instant is ever answered with a position it did not hold.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "repo/repo_fixture.h"
#include "storage/snapshot/catalog_journal.h"
#include "storage/testing/faulty_wal_file.h"
#include "testing/broken_descriptors.h"

namespace storage::repo {
namespace {

namespace fs = std::filesystem;
using namespace storage::graph::testing;
using namespace storage::repo::testing;
using storage::testing::FaultPlan;

class RepositoryCatalogFailureTest : public RepoFixture {
 protected:
  RepositoryCatalogFailureTest() { clock_ms_ = [this] { return now_; }; }
  // Commits node `id` at `at_ms`.
  std::expected<void, RepositoryError> commit_at(std::uint64_t id, std::uint64_t at_ms) {
    now_ = at_ms;
    return commit({put_node(node(id))});
  }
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

  std::uint64_t now_ = 500;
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
// the answers are what the written catalog gives, commits go on, and the next write that succeeds
// puts it all on disk, where the next open reads the same answers.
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
    ASSERT_TRUE(commit({put_node(node(20))}).has_value());
    for (const auto& [t, id] : c.answers) EXPECT_EQ(answer(r, t), id) << t;

    unblock_catalog_rewrites(data_dir());
    ASSERT_TRUE(r.flush().has_value());
    EXPECT_FALSE(fs::exists(snapshot::catalog_temp_path(catalog_file())));
    const auto file = storage::testing::read_file(catalog_file());
    close();
    EXPECT_EQ(storage::testing::read_file(catalog_file()), file);  // nothing was left for the close
    now_ = 200'000;
    Repository& again = reopen();
    for (const auto& [t, id] : c.answers) EXPECT_EQ(answer(again, t), id) << t;
  }
}

}  // namespace
}  // namespace storage::repo
