// The worker when the graph log fails under a job: a failed commit and a failed flush.
#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "jobs/worker/durable_worker.h"
#include "storage/testing/faulty_wal_file.h"
#include "worker/worker_fixture.h"

namespace jobs::worker::testing {
namespace {

using storage::testing::FaultPlan;

class WorkerLogFailureTest : public WorkerFixture {
 protected:
  // Opens the graph with its log file behind the fault plan.
  void open_faulty_repo(storage::wal::WalOptions wal_options = {}) {
    repo_.reset();
    auto options = storage::repo::RepositoryOptions::create(data_dir() / "graph.wal", data_dir() / "snapshots");
    options.wal = wal_options;
    options.log_file_opener = storage::testing::faulty_wal_opener(plan_);
    auto opened = storage::repo::Repository::open(std::move(options));
    ASSERT_TRUE(opened.has_value()) << message(opened.error());
    repo_ = std::move(*opened);
  }
  static bool wait_processed(const LogCapture& logs, std::size_t n) {
    return logs.wait_until([n](const auto& events) { return processed_count(events) >= n; });
  }

  std::shared_ptr<FaultPlan> plan_ = std::make_shared<FaultPlan>();
};

TEST_F(WorkerLogFailureTest, TransientGraphLogFailureCostsAJobOneRetry) {
  LogCapture logs;
  open_faulty_repo();
  open_manual_queue({.max_attempts = 2});
  put_chunk(1, "a", {{"tenant", "acme"}});
  ASSERT_TRUE(queue_->enqueue(job(1, "a startup written in rust")).has_value());
  plan_->fail_next_sync();  // the job's commit
  auto worker = start_worker();
  ASSERT_TRUE(wait_processed(logs, 1));
  EXPECT_EQ(logs.with_message("extraction for job 1 failed: WAL error: IO error: Input/output error").size(), 1u);
  EXPECT_EQ(queue_->pending().at(1).attempt, 1u);
  EXPECT_TRUE(entity_nodes().empty());

  timer_->fire_all();  // the back-off ends
  ASSERT_TRUE(wait_processed(logs, 2));
  EXPECT_TRUE(queue_->pending().empty());
  EXPECT_TRUE(queue_->dead_letters().empty());
  EXPECT_EQ(queue_->stats().completed, 1u);
  EXPECT_EQ(entity_nodes().size(), 2u);
  EXPECT_EQ(mentions_of(1).size(), 2u);
}

TEST_F(WorkerLogFailureTest, FailedFlushFailsTheJobInsteadOfCompletingIt) {
  // Commits return before their sync here, so the job's changes are durable only after the flush.
  LogCapture logs;
  open_faulty_repo({.sync_policy = storage::wal::SyncPolicy{storage::wal::SyncPolicy::EveryN{100}}});
  open_manual_queue({.max_attempts = 1});
  put_chunk(1, "a", {{"tenant", "acme"}});
  ASSERT_TRUE(repo().flush().has_value());
  ASSERT_TRUE(queue_->enqueue(job(1, "a startup written in rust")).has_value());
  plan_->fail_next_sync();  // the flush after the job's commit
  auto worker = start_worker();
  ASSERT_TRUE(wait_processed(logs, 1));

  const auto errors =
      logs.with_message("repo flush before completing job 1 failed: WAL error: IO error: Input/output error; retrying");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, core::log::Level::Error);
  EXPECT_EQ(queue_->stats().completed, 0u);
  const auto dead = queue_->dead_letters();
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(dead[0].reason, "repo flush: WAL error: IO error: Input/output error");
}

}  // namespace
}  // namespace jobs::worker::testing
