// The repository over a damaged or failing graph log: a zero-filled tail left by a power loss,
// write and sync failures put in the log file's path, and texts no reader of the log would accept.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "repo/repo_fixture.h"
#include "storage/testing/faulty_wal_file.h"

namespace storage::repo {
namespace {

namespace fs = std::filesystem;
using namespace storage::graph::testing;
using namespace storage::repo::testing;
using storage::testing::FaultPlan;
using storage::testing::read_file;
using storage::testing::write_file;

using Ids = std::vector<std::uint64_t>;

class RepositoryLogFailureTest : public RepoFixture {
 protected:
  // Nothing of a failed commit of node `id` is visible, and the store's position has not moved.
  void expect_nothing_applied(std::uint64_t id, const std::string& snapshot_id, const std::vector<std::uint64_t>& catalog) {
    EXPECT_FALSE(repo().get_node(id).has_value());
    EXPECT_FALSE(repo().lookup_idempotency("k" + std::to_string(id)).has_value());
    EXPECT_EQ(repo().current_snapshot_id(), snapshot_id);
    EXPECT_EQ(catalog_lsns(), catalog);
  }

  std::shared_ptr<FaultPlan> plan_ = std::make_shared<FaultPlan>();
};

TEST_F(RepositoryLogFailureTest, ZeroFilledLogTailKeepsTheStorePosition) {
  for (std::size_t zeros : {std::size_t{16}, std::size_t{4096}}) {
    SCOPED_TRACE(zeros);
    fs::remove_all(data_dir());
    for (std::uint64_t id = 1; id <= 3; ++id) commit_ok({put_node(node(id))});
    close();
    auto log = read_file(wal_path());
    log.insert(log.end(), zeros, std::byte{0});
    write_file(wal_path(), log);
    const auto catalog = catalog_lsns();

    Repository& r = reopen();
    EXPECT_EQ(r.current_snapshot_id(), "wal-lsn-3");
    EXPECT_EQ(r.sorted_node_ids(), (Ids{1, 2, 3}));
    EXPECT_EQ(catalog_lsns(), catalog);

    // The next commit takes a new position, and the view there holds every node.
    commit_ok({put_node(node(4))});
    EXPECT_EQ(r.current_snapshot_id(), "wal-lsn-4");
    auto view = r.view_at_snapshot(r.current_snapshot_id());
    ASSERT_TRUE(view.has_value()) << message(view.error());
    EXPECT_EQ(view->sorted_node_ids(), (Ids{1, 2, 3, 4}));
    close();
    EXPECT_EQ(reopen().sorted_node_ids(), (Ids{1, 2, 3, 4}));
    close();
  }
}

// A failed write or sync applies nothing and moves no position; the log recovers in the process,
// so the next commit goes on, and neither a crash nor a clean reopen brings the failed one back.
TEST_F(RepositoryLogFailureTest, FailedLogWriteOrSyncAppliesNothingAndTheNextCommitGoesOn) {
  struct Case {
    const char* name;
    void (*arm)(FaultPlan&);
  };
  const Case cases[] = {
      {"sync", [](FaultPlan& p) { p.fail_next_sync(); }},
      {"write", [](FaultPlan& p) {
         p.fail_append_at = p.appends + 1;
         p.partial_bytes = 20;
       }},
  };
  for (const Case& c : cases) {
    for (bool crash_after_failure : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (crash_after_failure ? ", crash after it" : ""));
      close();
      fs::remove_all(data_dir());
      *plan_ = FaultPlan{};
      open_faulty(plan_);
      commit_ok({put_node(node(1))}, {{"k1", {1}}});
      const std::string before = repo().current_snapshot_id();
      const auto catalog = catalog_lsns();

      c.arm(*plan_);
      auto failed = commit({put_node(node(2))}, {{"k2", {2}}});
      ASSERT_FALSE(failed.has_value());
      EXPECT_EQ(failed.error().code, RepositoryErrc::Wal);
      ASSERT_TRUE(failed.error().wal.has_value());
      EXPECT_EQ(failed.error().wal->code, wal::WalErrc::Io);
      expect_nothing_applied(2, before, catalog);

      if (crash_after_failure) {
        close();
        Repository& r = reopen();
        EXPECT_EQ(r.sorted_node_ids(), (Ids{1}));
        EXPECT_EQ(r.current_snapshot_id(), before);
        continue;
      }
      commit_ok({put_node(node(3))}, {{"k3", {3}}});
      EXPECT_EQ(repo().current_snapshot_id(), "wal-lsn-2");
      EXPECT_EQ(repo().sorted_node_ids(), (Ids{1, 3}));
      Repository& r = reopen();
      EXPECT_EQ(r.sorted_node_ids(), (Ids{1, 3}));
      EXPECT_EQ(r.lookup_idempotency("k3"), (Ids{3}));
      EXPECT_FALSE(r.lookup_idempotency("k2").has_value());
      EXPECT_EQ(r.current_snapshot_id(), "wal-lsn-2");
    }
  }
}

TEST_F(RepositoryLogFailureTest, LogThatCannotRecoverFailsCommitsAndFlushesUntilItCan) {
  open_faulty(plan_);
  commit_ok({put_node(node(1))});
  const std::string before = repo().current_snapshot_id();
  const auto catalog = catalog_lsns();

  plan_->fail_next_sync();
  plan_->fail_reopen_at = plan_->reopens + 1;
  ASSERT_FALSE(commit({put_node(node(2))}).has_value());

  // Every attempt in between tries the recovery again and says that it failed.
  plan_->fail_reopen_at = plan_->reopens + 1;
  auto refused = commit({put_node(node(3))});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(message(refused.error()),
            "WAL error: Log failed and could not be recovered: IO error: Input/output error");
  plan_->fail_reopen_at = plan_->reopens + 1;
  auto flushed = repo().flush();
  ASSERT_FALSE(flushed.has_value());
  ASSERT_TRUE(flushed.error().wal.has_value());
  EXPECT_EQ(flushed.error().wal->code, wal::WalErrc::Failed);
  expect_nothing_applied(2, before, catalog);
  expect_nothing_applied(3, before, catalog);

  commit_ok({put_node(node(4))});
  EXPECT_EQ(repo().current_snapshot_id(), "wal-lsn-2");
  EXPECT_EQ(reopen().sorted_node_ids(), (Ids{1, 4}));
}

TEST_F(RepositoryLogFailureTest, FailedFlushLeavesThePositionAndFailsLaterCommits) {
  // Commits that return before their sync cannot be taken back by a recovery: the log stays
  // failed, and only a new open decides what reached the disk.
  wal_options_.sync_policy = wal::SyncPolicy{wal::SyncPolicy::EveryN{100}};
  open_faulty(plan_);
  commit_ok({put_node(node(1))});
  ASSERT_TRUE(repo().flush().has_value());
  commit_ok({put_node(node(2))});
  const std::string before = repo().current_snapshot_id();
  EXPECT_EQ(before, "wal-lsn-1");
  const auto catalog = catalog_lsns();

  plan_->fail_next_sync();
  auto flushed = repo().flush();
  ASSERT_FALSE(flushed.has_value());
  ASSERT_TRUE(flushed.error().wal.has_value());
  EXPECT_EQ(flushed.error().wal->code, wal::WalErrc::Io);
  EXPECT_EQ(repo().current_snapshot_id(), before);
  EXPECT_EQ(catalog_lsns(), catalog);

  auto later = commit({put_node(node(3))});
  ASSERT_FALSE(later.has_value());
  ASSERT_TRUE(later.error().wal.has_value());
  EXPECT_EQ(later.error().wal->code, wal::WalErrc::Failed);
  EXPECT_FALSE(repo().get_node(3).has_value());
  EXPECT_FALSE(repo().flush().has_value());
  EXPECT_EQ(repo().current_snapshot_id(), before);
  EXPECT_EQ(plan_->reopens, 0u);
}

TEST_F(RepositoryLogFailureTest, TextThatIsNotUtf8IsRefusedBeforeTheLog) {
  commit_ok({put_node(node(1))});
  const std::string bad = "ok \xC3\x28";
  core::model::Node with_text = node(2);
  with_text.text = bad;
  core::model::Node with_key = node(2);
  with_key.properties = {{bad, "v"}};
  core::model::Node with_value = node(2);
  with_value.properties = {{"k", bad + " and a longer tail"}};
  const core::model::Edge with_relation = edge(1, 1, bad);
  const std::vector<std::vector<GraphMutation>> batches = {
      {put_node(with_text)}, {put_node(with_key)}, {put_node(with_value)}, {put_edge(with_relation)}};
  const auto log_size = fs::file_size(wal_path());
  for (const auto& batch : batches) {
    auto refused = commit(batch);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, RepositoryErrc::Serialization);
  }
  auto record = commit({put_node(node(3))}, {{bad, {3}}});
  ASSERT_FALSE(record.has_value());
  EXPECT_EQ(record.error().code, RepositoryErrc::Serialization);
  EXPECT_EQ(fs::file_size(wal_path()), log_size);
  EXPECT_EQ(repo().sorted_node_ids(), (Ids{1}));

  // The store still opens and takes commits.
  EXPECT_EQ(reopen().sorted_node_ids(), (Ids{1}));
  commit_ok({put_node(node(4))});
}

}  // namespace
}  // namespace storage::repo
