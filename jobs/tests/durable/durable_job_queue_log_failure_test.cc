// The job queue over a damaged or failing "jobs.wal": a zero-filled tail left by a power loss, and
// sync failures put in the log file's path.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "durable/queue_fixture.h"
#include "jobs/durable/durable_job_queue.h"
#include "storage/testing/faulty_wal_file.h"

namespace jobs::durable::testing {
namespace {

using storage::testing::FaultPlan;
using Ids = std::vector<std::uint64_t>;

// Ids of the pending jobs, in the order pending() yields them.
Ids pending_ids(const DurableJobQueue& queue) {
  Ids out;
  for (const auto& [id, envelope] : queue.pending()) out.push_back(id);
  return out;
}

class QueueLogFailureTest : public FaultyQueueFixture {
 protected:
  // Requires a failed result whose Wal error is an I/O error; a failing ASSERT only returns from
  // this helper.
  static void expect_io_error(const std::expected<void, JobQueueError>& r) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, JobQueueErrc::Wal);
    ASSERT_TRUE(r.error().wal.has_value());
    EXPECT_EQ(r.error().wal->code, storage::wal::WalErrc::Io);
  }
};

TEST_F(QueueLogFailureTest, ZeroFilledTailIsCutAndTheQueueOpens) {
  write_records({enqueue_record(1), enqueue_record(2), complete_record(1)});
  const std::string records = file_contents();
  // Both a short run and a page-sized run of zeros after the last record must be cut on open.
  for (std::size_t zeros : {std::size_t{16}, std::size_t{4096}}) {
    SCOPED_TRACE(zeros);
    set_file_contents(records + std::string(zeros, '\0'));
    {
      auto [queue, rx] = open();
      EXPECT_EQ(pending_ids(*queue), (Ids{2}));
      // Open restores the file to exactly the intact records before anything new is appended.
      EXPECT_EQ(file_contents(), records);
      // Replay saw ids 1 and 2, so this job gets id 3.
      ASSERT_TRUE(queue->enqueue(job(30)).has_value());
    }
    auto [queue, rx] = open();
    EXPECT_EQ(pending_ids(*queue), (Ids{2, 3}));
    EXPECT_EQ(log_records().size(), 4u);
    // Restores the intact file for the next round.
    set_file_contents(records);
  }
}

TEST_F(QueueLogFailureTest, FailedSyncCostsOneEnqueueAndTheQueueGoesOn) {
  for (bool crash_after_failure : {false, true}) {
    SCOPED_TRACE(crash_after_failure ? "crash after the failure" : "no crash");
    set_file_contents("");
    *plan_ = FaultPlan{};
    Ids expected;
    {
      auto [queue, rx] = open_faulty();
      ASSERT_TRUE(queue->enqueue(job(10)).has_value());
      plan_->fail_next_sync();
      // The failed sync uses up id 2, so a following enqueue gets id 3.
      expect_io_error(queue->enqueue(job(20)));
      EXPECT_EQ(pending_ids(*queue), (Ids{1}));
      expected = {1};
      if (!crash_after_failure) {
        ASSERT_TRUE(queue->enqueue(job(30)).has_value());
        EXPECT_EQ(pending_ids(*queue), (Ids{1, 3}));
        expected = {1, 3};
      }
    }
    // The failed record is gone from the file: a reopen does not bring the job back.
    auto [queue, rx] = open();
    EXPECT_EQ(pending_ids(*queue), expected);
    // Only the kept records remain in the file.
    EXPECT_EQ(log_records().size(), expected.size());
  }
}

TEST_F(QueueLogFailureTest, FailedSyncOfACompletionOrFailureLeavesTheJobAndTheNextCallWorks) {
  auto [queue, rx] = open_faulty({.max_attempts = 3});
  ASSERT_TRUE(queue->enqueue(job(10)).has_value());
  ASSERT_TRUE(queue->enqueue(job(20)).has_value());

  plan_->fail_next_sync();
  expect_io_error(queue->fail(1, "boom"));
  // A failed sync of fail changes nothing: the attempt stays 0 and no retry is scheduled, so the
  // repeated call is the first one to count.
  EXPECT_EQ(queue->pending().at(1).attempt, 0u);
  EXPECT_TRUE(timer_->delays().empty());
  ASSERT_TRUE(queue->fail(1, "boom").has_value());
  EXPECT_EQ(queue->pending().at(1).attempt, 1u);
  EXPECT_EQ(timer_->delays().size(), 1u);

  plan_->fail_next_sync();
  expect_io_error(queue->complete(2));
  EXPECT_EQ(pending_ids(*queue), (Ids{1, 2}));
  ASSERT_TRUE(queue->complete(2).has_value());
  EXPECT_EQ(pending_ids(*queue), (Ids{1}));

  // The reopen sees job 1 at attempt 1 and job 2 completed.
  auto reopened = open();
  ASSERT_EQ(pending_ids(*reopened.queue), (Ids{1}));
  EXPECT_EQ(reopened.queue->pending().at(1).attempt, 1u);
}

}  // namespace
}  // namespace jobs::durable::testing
