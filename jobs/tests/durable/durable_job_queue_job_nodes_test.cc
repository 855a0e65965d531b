// Which nodes the job log has ever held a job for: pending, completed and dead-lettered jobs count,
// a job whose enqueue failed does not; the same after a reopen, which reads them from the log.
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "durable/queue_fixture.h"
#include "jobs/durable/durable_job_queue.h"
#include "storage/testing/faulty_wal_file.h"

namespace jobs::durable::testing {
namespace {

using Ids = std::vector<std::uint64_t>;

using JobNodesTest = FaultyQueueFixture;

TEST_F(JobNodesTest, NodesWithoutJobsAreThoseTheLogNeverHeld) {
  const Ids asked = {1, 2, 3, 4, 5, 6, 0};
  const Ids without = {5, 6, 0};
  {
    auto [queue, rx] = open_faulty({.max_attempts = 1});
    EXPECT_EQ(queue->nodes_without_jobs(asked), asked);
    for (std::uint64_t node = 1; node <= 3; ++node) ASSERT_TRUE(queue->enqueue(job(node)).has_value());
    // Node 1 stays pending, node 2 is completed, node 3 dead-lettered.
    ASSERT_TRUE(queue->complete(2).has_value());
    ASSERT_TRUE(queue->fail(3, "boom").has_value());
    plan_->fail_next_sync();
    EXPECT_FALSE(queue->enqueue(job(5)).has_value());  // node 5: the failed record was cut
    EXPECT_EQ(queue->nodes_without_jobs(asked), (Ids{4, 5, 6, 0}));
  }
  // A dead letter of an id that was never enqueued still names its node.
  {
    auto [queue, rx] = open();
    ASSERT_TRUE(queue->enqueue(job(7)).has_value());
  }
  std::vector<JobWalRecord> records = log_records();
  records.push_back({kJobWalSchemaVersion, {DeadLetterOp{99, "boom", JobEnvelope{99, 3, 1000, job(4)}, 1000}}});
  set_file_contents("");
  write_records(records);

  auto [queue, rx] = open();
  EXPECT_EQ(queue->nodes_without_jobs(asked), without);
  EXPECT_TRUE(queue->nodes_without_jobs({}).empty());
}

}  // namespace
}  // namespace jobs::durable::testing
