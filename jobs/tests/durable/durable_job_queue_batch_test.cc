// Enqueueing many jobs at once: the same ids, records, order and outcomes as one enqueue per job,
// with one write and one sync; a failed write fails every job of the batch; a crash in the middle
// of the write keeps every acknowledged job and a prefix of the batch.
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

std::vector<Job> jobs_for(const Ids& nodes) {
  std::vector<Job> out;
  for (const std::uint64_t node : nodes) out.push_back(job(node, "text of node " + std::to_string(node)));
  return out;
}

// The job ids and the nodes of the pending jobs, in id order.
Ids pending_ids(const DurableJobQueue& queue) {
  Ids out;
  for (const auto& [id, envelope] : queue.pending()) out.push_back(id);
  return out;
}
Ids pending_nodes(const DurableJobQueue& queue) {
  Ids out;
  for (const auto& [id, envelope] : queue.pending()) out.push_back(node_of(envelope.job));
  return out;
}

class BatchTest : public FaultyQueueFixture {
 protected:
  static void expect_all_ok(const std::vector<std::expected<void, JobQueueError>>& outcomes, std::size_t count) {
    ASSERT_EQ(outcomes.size(), count);
    for (const auto& outcome : outcomes) EXPECT_TRUE(outcome.has_value());
  }
};

TEST_F(BatchTest, JobsTakeConsecutiveIdsAndKeepTheirOrderInOneWriteAndOneSync) {
  auto [queue, rx] = open_faulty();
  ASSERT_TRUE(queue->enqueue(job(5)).has_value());
  const std::uint64_t writes = plan_->appends;
  const std::uint64_t syncs = plan_->syncs;

  expect_all_ok(queue->enqueue_many(jobs_for({30, 10, 20})), 3);

  EXPECT_EQ(plan_->appends - writes, 1u);
  EXPECT_EQ(plan_->syncs - syncs, 1u);
  const auto records = log_records();
  ASSERT_EQ(records.size(), 4u);
  const Ids nodes = {5, 30, 10, 20};
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& envelope = std::get<EnqueueOp>(records[i].op.kind).envelope;
    EXPECT_EQ(envelope.id, i + 1);
    EXPECT_EQ(envelope.attempt, 0u);
    EXPECT_EQ(node_of(envelope.job), nodes[i]);
    if (i > 0) {
      EXPECT_EQ(std::get<ExtractEntities>(envelope.job.kind).content, "text of node " + std::to_string(nodes[i]));
    }
  }
  EXPECT_EQ(pending_ids(*queue), (Ids{1, 2, 3, 4}));
  EXPECT_EQ(queue->nodes_without_jobs(Ids{5, 10, 15, 20, 30}), (Ids{15}));
  EXPECT_EQ(queue->stats().enqueued, 4u);
  EXPECT_EQ(queue->stats().pending_count, 4u);
  for (std::uint64_t id = 1; id <= 4; ++id) {
    const auto got = receive_within(rx);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->id, id);
  }
  ASSERT_TRUE(queue->enqueue(job(40)).has_value());
  EXPECT_EQ(pending_ids(*queue).back(), 5u);
  expect_all_ok(queue->enqueue_many({}), 0);
  EXPECT_EQ(queue->next_id(), 6u);
}

TEST_F(BatchTest, JobThatCannotBeEncodedFailsAloneAndUsesUpItsId) {
  auto [queue, rx] = open();
  std::vector<Job> batch = jobs_for({1, 2, 3});
  std::get<ExtractEntities>(batch[1].kind).content = "not UTF-8 \xFF";

  const auto outcomes = queue->enqueue_many(std::move(batch));

  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_TRUE(outcomes[0].has_value());
  ASSERT_FALSE(outcomes[1].has_value());
  EXPECT_EQ(outcomes[1].error().code, JobQueueErrc::Serialization);
  EXPECT_TRUE(outcomes[2].has_value());
  EXPECT_EQ(pending_ids(*queue), (Ids{1, 3}));
  EXPECT_EQ(log_records().size(), 2u);
  EXPECT_EQ(queue->next_id(), 4u);
}

// A sync that fails, and a write that fails after part of the batch reached the file: every job
// of the batch fails, none is pending, the log is back where it was and the ids are used up.
TEST_F(BatchTest, FailedWriteOrSyncFailsEveryJobOfTheBatch) {
  struct Case {
    const char* name;
    bool fail_sync;
  };
  for (const Case c : {Case{"sync", true}, Case{"torn write", false}}) {
    SCOPED_TRACE(c.name);
    set_file_contents("");
    *plan_ = FaultPlan{};
    {
      auto [queue, rx] = open_faulty();
      ASSERT_TRUE(queue->enqueue(job(1)).has_value());
      const std::uint64_t kept_end = std::filesystem::file_size(log_path());
      if (c.fail_sync) {
        plan_->fail_next_sync();
      } else {
        plan_->fail_append_at = plan_->appends + 1;
        plan_->partial_bytes = 250;  // the first record whole and part of the second
      }

      const auto outcomes = queue->enqueue_many(jobs_for({2, 3, 4}));

      ASSERT_EQ(outcomes.size(), 3u);
      for (const auto& outcome : outcomes) {
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().code, JobQueueErrc::Wal);
      }
      EXPECT_EQ(pending_ids(*queue), (Ids{1}));
      EXPECT_EQ(std::filesystem::file_size(log_path()), kept_end);
      ASSERT_TRUE(queue->enqueue(job(5)).has_value());
      EXPECT_EQ(pending_ids(*queue), (Ids{1, 5}));
    }
    auto [queue, rx] = open();
    EXPECT_EQ(pending_nodes(*queue), (Ids{1, 5}));
  }
}

// A crash in the middle of a batch's write: cut the file at every byte of the batch. Every job
// acknowledged before the batch survives; of the batch, exactly the records that are whole, a
// prefix in job order, come back pending, as single enqueues whose records reached the file would.
TEST_F(BatchTest, CutInsideABatchKeepsTheAcknowledgedJobsAndAPrefixOfTheBatch) {
  std::vector<std::uint64_t> record_ends;
  {
    auto [queue, rx] = open();
    ASSERT_TRUE(queue->enqueue(job(100)).has_value());
    ASSERT_TRUE(queue->enqueue(job(200)).has_value());
    ASSERT_TRUE(queue->complete(1).has_value());
    record_ends.push_back(std::filesystem::file_size(log_path()));
    expect_all_ok(queue->enqueue_many(jobs_for({301, 302, 303})), 3);
  }
  const std::string whole = file_contents();
  // The end of each of the batch's records, found by reading back the prefixes of the file.
  for (std::uint64_t length = record_ends.front() + 1; length <= whole.size(); ++length) {
    set_file_contents(whole.substr(0, length));
    if (log_records().size() == record_ends.size() + 3) record_ends.push_back(length);
  }
  ASSERT_EQ(record_ends.size(), 4u);

  for (std::uint64_t length = record_ends.front(); length <= whole.size(); ++length) {
    SCOPED_TRACE(length);
    set_file_contents(whole.substr(0, length));
    std::size_t whole_records = 0;
    while (whole_records < 3 && record_ends[whole_records + 1] <= length) ++whole_records;
    Ids expected = {200};
    for (std::size_t i = 0; i < whole_records; ++i) expected.push_back(301 + i);

    auto [queue, rx] = open();
    EXPECT_EQ(pending_nodes(*queue), expected);
    EXPECT_EQ(std::filesystem::file_size(log_path()), record_ends[whole_records]) << "a torn record is cut";
    EXPECT_EQ(queue->next_id(), 3 + whole_records);
  }
}

}  // namespace
}  // namespace jobs::durable::testing
