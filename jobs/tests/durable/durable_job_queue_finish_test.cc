/*
 * Tests DurableJobQueue::complete and fail on a queue whose retries wait on the fixture's manual
 * timer. complete appends a Complete record and then removes the pending job. fail either appends
 * the job again as an Enqueue record with a raised attempt and schedules its resend after a
 * doubling back-off, or, at the attempt limit, appends a DeadLetter record and keeps the entry in
 * a bounded list. A failed append leaves pending, the counters and the timer untouched.
 * FinishTest::start must run first: it enqueues job(41) as id 1 and stores what is received in
 * first_.
 */
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "durable/queue_fixture.h"
#include "jobs/durable/durable_job_queue.h"

namespace jobs::durable::testing {
namespace {

constexpr std::string_view kRetryLost =
    "retry resend could not be delivered (worker gone); the job remains pending and will be recovered on "
    "reopen: channel closed";

// A queue whose retries wait on the manual timer, with one job enqueued and received.
class FinishTest : public QueueFixture {
 protected:
  // A failing ASSERT here only returns from start, so the calling test goes on running.
  void start(JobQueueConfig config = {}) {
    opened_ = open_manual(config);
    ASSERT_TRUE(queue().enqueue(job(41)).has_value());
    first_ = *receive_within(rx());
  }
  DurableJobQueue& queue() { return *opened_->queue; }
  AnnounceReceiver& rx() { return opened_->announce_rx; }
  // Every record after the first Enqueue.
  std::vector<JobWalRecord> later_records() {
    auto records = log_records();
    records.erase(records.begin());
    return records;
  }
  // A retry is logged as a version-2 Enqueue of the first envelope with only the attempt raised,
  // keeping the original enqueued_at_ms.
  JobWalRecord retry_record(std::uint32_t attempt) const {
    JobEnvelope raised = first_;
    raised.attempt = attempt;
    return {2, {EnqueueOp{raised}}};
  }

  // Optional, so a test can reset it to close the queue before reopening it or deleting the log.
  std::optional<OpenedQueue> opened_;
  JobEnvelope first_;
};

TEST_F(FinishTest, CompleteLogsThenRemovesTheJob) {
  start();
  ASSERT_TRUE(queue().complete(1).has_value());
  EXPECT_EQ(later_records(), std::vector<JobWalRecord>{complete_record(1)});
  EXPECT_TRUE(queue().pending().empty());
  EXPECT_EQ(queue().stats(), (DurableQueueStats{.enqueued = 1, .completed = 1}));
}

TEST_F(FinishTest, JobsThatAreNotPendingAreNoOps) {
  start();
  LogCapture logs;
  // Neither job 99 nor job 98 exists. complete still writes a Complete record, while fail writes
  // nothing and schedules no retry; both log a no-op line.
  ASSERT_TRUE(queue().complete(99).has_value());
  ASSERT_TRUE(queue().fail(98, "boom").has_value());
  EXPECT_EQ(later_records(), std::vector<JobWalRecord>{complete_record(99)}) << "complete still writes its record";
  EXPECT_EQ(queue().stats(), (DurableQueueStats{.enqueued = 1, .pending_count = 1}));
  EXPECT_EQ(logs.with_message("complete: job not pending, no-op").at(0).fields.at("job_id"), 99u);
  EXPECT_EQ(logs.with_message("fail: job not pending, no-op").at(0).fields.at("job_id"), 98u);
  EXPECT_TRUE(timer_->delays().empty());
}

TEST_F(FinishTest, FailuresBackOffDoublingThenDeadLetter) {
  LogCapture logs;
  start();  // defaults: max_attempts 3, back-off 100 ms
  ASSERT_TRUE(queue().fail(1, "first").has_value());
  // The first failure gives attempt 1 and a 100 ms delay; the second failure doubles the delay to
  // 200 ms.
  EXPECT_EQ(timer_->delays(), std::vector<SecondsNanos>{SecondsNanos::from_millis(100)});
  EXPECT_EQ(queue().pending().at(1).attempt, 1u);
  timer_->fire_all();
  EXPECT_EQ(receive_within(rx())->attempt, 1u);

  ASSERT_TRUE(queue().fail(1, "second").has_value());
  EXPECT_EQ(timer_->delays(), std::vector<SecondsNanos>{SecondsNanos::from_millis(200)});
  timer_->fire_all();
  EXPECT_EQ(receive_within(rx())->attempt, 2u);

  const std::int64_t before = now_ms();
  // The third failure reaches max_attempts 3, so the job is dead-lettered with attempts 3 instead
  // of being retried.
  ASSERT_TRUE(queue().fail(1, "third").has_value());
  EXPECT_TRUE(timer_->delays().empty()) << "a dead letter is not retried";
  const auto letters = queue().dead_letters();
  ASSERT_EQ(letters.size(), 1u);
  EXPECT_EQ(letters[0].reason, "third");
  EXPECT_EQ(letters[0].attempts, 3u);
  EXPECT_EQ(letters[0].envelope.attempt, 3u);
  EXPECT_GE(letters[0].dead_lettered_at_ms, before);

  JobEnvelope dead = first_;
  dead.attempt = 3;
  const std::vector<JobWalRecord> expected = {
      retry_record(1), retry_record(2), {2, {DeadLetterOp{1, "third", dead, letters[0].dead_lettered_at_ms}}}};
  EXPECT_EQ(later_records(), expected);
  EXPECT_TRUE(queue().pending().empty());
  EXPECT_EQ(queue().stats(), (DurableQueueStats{.enqueued = 1, .retried = 2, .dead_lettered = 1}));
  // One error line for the dead letter, naming the job, its chunk and the reason; none for the
  // retries.
  const auto logged = logs.with_message("job dead-lettered after its last attempt");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, core::log::Level::Error);
  EXPECT_EQ(logged[0].fields, (core::log::Fields{{"job_id", 1}, {"node_id", 41}, {"attempts", 3},
                                                 {"reason", "third"}}));
}

TEST_F(FinishTest, MaxAttemptsOneOrZeroDeadLettersTheFirstFailure) {
  for (const std::uint32_t max_attempts : {1u, 0u}) {
    SCOPED_TRACE(max_attempts);
    opened_.reset();
    // Closing the queue and deleting its log lets each round start from an empty file with ids
    // from 1.
    std::filesystem::remove(log_path());
    start({.max_attempts = max_attempts});
    ASSERT_TRUE(queue().fail(1, "boom").has_value());
    EXPECT_TRUE(timer_->delays().empty());
    ASSERT_EQ(later_records().size(), 1u);
    // A limit of 1 or 0 dead-letters the job at attempt 1 and schedules no retry.
    EXPECT_EQ(std::get<DeadLetterOp>(later_records()[0].op.kind).envelope.attempt, 1u);
    EXPECT_EQ(queue().dead_letters().at(0).attempts, 1u);
  }
}

TEST_F(FinishTest, DeadLetterListKeepsTheNewest) {
  // With room for two letters and every first failure final, the third letter pushes out the
  // oldest, id 1, while the counter still counts all three.
  opened_ = open_manual({.dead_letter_capacity = 2, .max_attempts = 1});
  for (std::uint64_t node = 1; node <= 3; ++node) {
    ASSERT_TRUE(queue().enqueue(job(node)).has_value());
    ASSERT_TRUE(queue().fail(node, "boom").has_value());
  }
  const auto letters = queue().dead_letters();
  ASSERT_EQ(letters.size(), 2u);
  EXPECT_EQ(letters[0].id, 2u);
  EXPECT_EQ(letters[1].id, 3u);
  EXPECT_EQ(queue().stats().dead_lettered, 3u);
}

TEST_F(FinishTest, FailedAppendsLeaveTheStateAsItWas) {
  start();
  ASSERT_TRUE(queue().fail(1, "first").has_value());
  timer_->fire_all();
  ASSERT_EQ(receive_within(rx())->attempt, 1u);

  // Both the fail append and the complete append fail: the attempt stays 1, no timer is set and
  // retried stays 1.
  cipher_->failing = true;
  auto failed = queue().fail(1, "second");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, JobQueueErrc::Wal);
  auto not_completed = queue().complete(1);
  ASSERT_FALSE(not_completed.has_value());
  EXPECT_EQ(queue().pending().at(1).attempt, 1u);
  EXPECT_TRUE(timer_->delays().empty()) << "no retry after a failed append";
  EXPECT_EQ(queue().stats().retried, 1u);

  // A later failure raises the old count, not the lost one.
  cipher_->failing = false;
  ASSERT_TRUE(queue().fail(1, "third").has_value());
  EXPECT_EQ(queue().pending().at(1).attempt, 2u);
  // The log holds attempt 1, then attempt 2; the failed second try left no record.
  EXPECT_EQ(later_records(), (std::vector<JobWalRecord>{retry_record(1), retry_record(2)}));
}

TEST_F(FinishTest, AttemptCountAtTheLimitDeadLettersInsteadOfWrapping) {
  // Job 1 starts at the largest uint32 attempt, so one more would wrap to 0; the queue
  // dead-letters the job and keeps that count instead.
  write_records({enqueue_record(1, 4294967295u)});
  opened_ = open_manual({.max_attempts = 3});
  ASSERT_TRUE(queue().fail(1, "boom").has_value());
  ASSERT_EQ(queue().dead_letters().size(), 1u);
  EXPECT_EQ(queue().dead_letters()[0].attempts, 4294967295u);
}

TEST_F(FinishTest, RetryForAGoneWorkerIsRecoveredOnReopen) {
  start();
  LogCapture logs;
  ASSERT_TRUE(queue().fail(1, "boom").has_value());
  { auto gone = std::move(rx()); }
  timer_->fire_all();
  EXPECT_EQ(logs.with_message(kRetryLost).size(), 1u);
  EXPECT_EQ(queue().pending().at(1).attempt, 1u);
  // Closing the queue leaves job 1 pending at attempt 1 in the log, and the reopen announces it
  // again.
  opened_.reset();

  auto [queue, rx] = open();
  auto again = receive_within(rx);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->id, 1u);
  EXPECT_EQ(again->attempt, 1u);
}

TEST(RetryOnThePool, ShortBackOffsRedeliverAndZeroSkipsTheTimer) {
  // Zero back-off resends without the timer and 1 ms goes through a real timer. In both cases each
  // of the first two failures redelivers with the next attempt, and the third dead-letters under
  // the default limit of 3.
  for (const SecondsNanos backoff : {SecondsNanos{0, 0}, SecondsNanos::from_millis(1)}) {
    SCOPED_TRACE(backoff.nanoseconds);
    TempDir dir;
    auto opened = DurableJobQueue::open(dir.path() / "jobs.wal", {.retry_backoff = backoff});
    ASSERT_TRUE(opened.has_value());
    auto& [queue, rx] = *opened;
    ASSERT_TRUE(queue->enqueue(job(1)).has_value());
    ASSERT_EQ(receive_within(rx)->attempt, 0u);
    for (std::uint32_t attempt = 1; attempt <= 2; ++attempt) {
      ASSERT_TRUE(queue->fail(1, "boom").has_value());
      auto again = receive_within(rx);
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(again->attempt, attempt);
    }
    ASSERT_TRUE(queue->fail(1, "boom").has_value());
    EXPECT_EQ(queue->dead_letters().size(), 1u);
  }
}

}  // namespace
}  // namespace jobs::durable::testing
