/*
 * Exercises DurableJobQueue::enqueue through the QueueFixture helpers. Each accepted job is
 * appended to the log as a version-2 Enqueue record, added to pending and then announced on the
 * worker's channel. When the channel is full, the delivery is deferred to a strand of the queue's
 * own on the shared pool, so the caller never waits. When the receiver is gone, the job stays
 * pending until a reopen replays it. The tests check ordering, ids lost to failed appends, error
 * flattening through the JobQueue interface, that waiting deliveries hold neither pool threads,
 * other queues nor process exit, and distinct ids under concurrent producers.
 */
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/concurrency/join_handle.h"
#include "durable/queue_fixture.h"
#include "jobs/durable/durable_job_queue.h"

namespace jobs::durable::testing {
namespace {

// Exact warning texts the queue logs; the tests look events up by these messages, so they must
// match the queue's wording.
constexpr std::string_view kChannelFull = "announcement channel full; deferring delivery until the worker drains";
constexpr std::string_view kChannelClosed =
    "announcement channel closed (no worker); job remains pending and will be recovered on reopen";
constexpr std::string_view kDeferredLost =
    "deferred job could not be delivered (worker gone); it remains pending and will be recovered on reopen: "
    "channel closed";

class EnqueueTest : public QueueFixture {
 protected:
  // Leaves a deferred delivery and a retry waiting for room on the shared pool, then ends the
  // process with the queue and its receiver still alive.
  [[noreturn]] void exit_while_deliveries_wait() {
    alarm(20);  // a hang ends the process by a signal
    // Zero back-off lets the retry resend go out as soon as the timer fires, and with capacity 1
    // job 1 fills the channel, so job 2 becomes a deferred delivery.
    auto [queue, rx] = open_manual({.retry_backoff = SecondsNanos{0, 0}, .announce_capacity = 1});
    // Setup failures exit with their own codes, 2 and 3, and std::_Exit skips exit handlers, so a
    // broken setup can never pass for the expected code 0.
    if (!queue->enqueue(job(1)).has_value() || !queue->enqueue(job(2)).has_value()) std::_Exit(2);
    if (!queue->fail(1, "boom").has_value()) std::_Exit(3);
    // Job 1 holds the only slot, so the retry waits on the pool thread that fires it.
    std::latch waiting(1);
    auto retry = core::concurrency::spawn(core::concurrency::shared_pool(), [this, &waiting] {
      waiting.count_down();
      timer_->fire_all();
    });
    // Waiting on the latch ensures the pool task has started before std::exit runs exit handlers
    // and static destructors, which must finish while the retry and the deferred delivery still
    // wait.
    waiting.wait();
    std::exit(0);
  }
};

// For each of three records in log order the test checks schema version 2, ids 1 to 3 in call
// order, attempt 0, a timestamp between the two clock reads, and the same envelope in pending and
// on the channel.
TEST_F(EnqueueTest, JobsAreLoggedPendingAndDeliveredInOrder) {
  auto [queue, rx] = open();
  const std::int64_t before = now_ms();
  for (std::uint64_t node = 1; node <= 3; ++node) ASSERT_TRUE(queue->enqueue(job(node)).has_value());
  const std::int64_t after = now_ms();

  const auto records = log_records();
  ASSERT_EQ(records.size(), 3u);
  for (std::uint64_t id = 1; id <= 3; ++id) {
    SCOPED_TRACE(id);
    const auto& envelope = std::get<EnqueueOp>(records[id - 1].op.kind).envelope;
    EXPECT_EQ(records[id - 1].v, 2u);
    EXPECT_EQ(envelope.id, id);
    EXPECT_EQ(envelope.attempt, 0u);
    EXPECT_GE(envelope.enqueued_at_ms, before);
    EXPECT_LE(envelope.enqueued_at_ms, after);
    EXPECT_EQ(envelope.job, job(id));
    EXPECT_EQ(queue->pending().at(id), envelope);
    EXPECT_EQ(receive_within(rx), envelope);
  }
  EXPECT_EQ(queue->stats(), (DurableQueueStats{.enqueued = 3, .pending_count = 3}));
}

TEST_F(EnqueueTest, FailedAppendLeavesNoPendingJobAndUsesUpTheId) {
  auto [queue, rx] = open_manual();
  // The failing cipher makes the append fail with an Encryption error wrapped in a Wal error.
  cipher_->failing = true;
  auto failed = queue->enqueue(job(1));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, JobQueueErrc::Wal);
  EXPECT_EQ(failed.error().wal->code, storage::wal::WalErrc::Encryption);
  EXPECT_TRUE(queue->pending().empty());
  EXPECT_EQ(queue->stats().enqueued, 0u);

  cipher_->failing = false;
  // Id 1 was taken before the append failed, so the next job gets id 2 and the log holds only that
  // record.
  ASSERT_TRUE(queue->enqueue(job(2)).has_value());
  EXPECT_EQ(receive_within(rx)->id, 2u) << "the failed job was not announced and its id is skipped";
  EXPECT_EQ(log_records().size(), 1u);
}

TEST_F(EnqueueTest, ThroughTheJobQueueInterfaceErrorsBecomeOpaque) {
  auto [queue, rx] = open_manual();
  // The same queue seen through the general JobQueue interface, whose errors carry only a message
  // and a list of cause strings.
  const std::shared_ptr<JobQueue> jobs = as_job_queue(queue);
  ASSERT_TRUE(jobs->enqueue(job(1)).has_value());
  EXPECT_EQ(receive_within(rx)->id, 1u);
  cipher_->failing = true;
  auto failed = jobs->enqueue(job(2));
  ASSERT_FALSE(failed.has_value());
  // The message puts the WAL layer in front of the cause, while causes holds only the inner text.
  EXPECT_EQ(message(failed.error()), "WAL error: At-rest encryption error: encryption failure: switched off");
  EXPECT_EQ(failed.error().causes,
            std::vector<std::string>{"At-rest encryption error: encryption failure: switched off"});
}

TEST_F(EnqueueTest, FullChannelDefersDeliveryWithoutBlockingTheCaller) {
  LogCapture logs;
  // With capacity 1, job 1 fills the channel and job 2 is deferred: exactly one warning names job
  // 2, yet both enqueues return at once.
  auto [queue, rx] = open({.announce_capacity = 1});
  ASSERT_TRUE(queue->enqueue(job(1)).has_value());
  ASSERT_TRUE(queue->enqueue(job(2)).has_value());
  const auto warnings = logs.with_message(kChannelFull);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].fields.at("job_id"), 2u);
  EXPECT_EQ(warnings[0].level, core::log::Level::Warn);
  EXPECT_EQ(warnings[0].target, "jobs::durable");
  EXPECT_EQ(receive_within(rx)->id, 1u);
  EXPECT_EQ(receive_within(rx)->id, 2u);
}

TEST_F(EnqueueTest, GoneWorkerLeavesTheJobPendingUntilReopen) {
  LogCapture logs;
  {
    auto [queue, rx] = open();
    { auto gone = std::move(rx); }
    ASSERT_TRUE(queue->enqueue(job(1)).has_value());
    EXPECT_EQ(queue->pending().size(), 1u);
    const auto warnings = logs.with_message(kChannelClosed);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].fields.at("job_id"), 1u);
  }
  // The first queue was destroyed at the end of the block; replaying the same log announces job 1
  // again.
  auto [queue, rx] = open();
  EXPECT_EQ(receive_within(rx)->id, 1u);
}

TEST_F(EnqueueTest, DeferredDeliveriesEndWhenTheWorkerGoes) {
  LogCapture logs;
  {
    auto [queue, rx] = open({.announce_capacity = 1});
    // Capacity 1 leaves jobs 2, 3 and 4 deferred, hence three full-channel warnings.
    for (std::uint64_t node = 1; node <= 4; ++node) ASSERT_TRUE(queue->enqueue(job(node)).has_value());
    ASSERT_EQ(logs.with_message(kChannelFull).size(), 3u);
    // The three deferred deliveries wait for room; dropping the receiver must end every one of them.
    { auto gone = std::move(rx); }
    // Waits until the lost-delivery message has been logged three times, once per deferred job.
    ASSERT_TRUE(logs.wait_for(kDeferredLost, 3)) << "a deferred delivery still waits on a closed channel";
    EXPECT_EQ(queue->pending().size(), 4u);
  }
  auto [queue, rx] = open();
  std::set<std::uint64_t> ids;
  for (int i = 0; i < 4; ++i) ids.insert(receive_within(rx)->id);
  EXPECT_EQ(ids, (std::set<std::uint64_t>{1, 2, 3, 4}));
}

TEST_F(EnqueueTest, WaitingDeliveriesLeaveTheSharedPoolFree) {
  // With capacity 1 and 65 jobs, 64 deliveries wait for room at the same time.
  auto [queue, rx] = open({.announce_capacity = 1});
  constexpr std::uint64_t kJobs = 65;  // more waiting deliveries than the pool has threads
  for (std::uint64_t node = 1; node <= kJobs; ++node) ASSERT_TRUE(queue->enqueue(job(node)).has_value());
  std::promise<void> ran;
  // The probe can run only if the waiting deliveries occupy no pool thread; it must run within
  // kTimeout.
  auto probe = core::concurrency::spawn(core::concurrency::shared_pool(), [&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(kTimeout), std::future_status::ready) << "the pool is held by waiting sends";
  std::set<std::uint64_t> ids;
  for (std::uint64_t i = 0; i < kJobs; ++i) ids.insert(receive_within(rx)->id);
  EXPECT_EQ(ids.size(), kJobs);
}

// Each queue hands its waiting jobs on from a strand of its own: a queue whose worker does not
// drain holds up neither the deferred deliveries nor the retries of another queue.
TEST_F(EnqueueTest, AStalledQueueHoldsUpNoOtherQueuesDeliveries) {
  // This receiver is never read, so job 2's deferred delivery waits for the rest of the test.
  auto [stalled, stalled_rx] = open({.announce_capacity = 1});
  ASSERT_TRUE(stalled->enqueue(job(1)).has_value());
  ASSERT_TRUE(stalled->enqueue(job(2)).has_value());  // waits for room that never comes

  TempDir other_dir;
  // A second queue on its own log, with zero back-off so its retry is resent without a timer
  // delay.
  auto opened = DurableJobQueue::open(other_dir.path() / "jobs.wal",
                                      {.retry_backoff = SecondsNanos{0, 0}, .announce_capacity = 1});
  ASSERT_TRUE(opened.has_value());
  auto& [queue, rx] = *opened;
  ASSERT_TRUE(queue->enqueue(job(1)).has_value());
  ASSERT_TRUE(queue->enqueue(job(2)).has_value());
  ASSERT_EQ(receive_within(rx)->id, 1u);
  auto deferred = receive_within(rx);
  ASSERT_TRUE(deferred.has_value()) << "the deferred delivery waits behind another queue's";
  EXPECT_EQ(deferred->id, 2u);
  ASSERT_TRUE(queue->fail(2, "boom").has_value());
  auto retried = receive_within(rx);
  ASSERT_TRUE(retried.has_value()) << "the retry waits behind another queue's delivery";
  EXPECT_EQ(retried->attempt, 1u);
  EXPECT_EQ(stalled->pending().size(), 2u);
}

// The process ends while a delivery waits for room in the channel of a worker that still lives
// and never drains: the end of the process must not wait for it.
TEST_F(EnqueueTest, ExitDoesNotWaitForAWaitingDelivery) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, with a fresh shared pool
  // The child must exit normally with code 0, with any stderr accepted; a hang is ended by SIGALRM
  // from the alarm, which fails the check.
  EXPECT_EXIT(exit_while_deliveries_wait(), ::testing::ExitedWithCode(0), "");
}

TEST_F(EnqueueTest, ConcurrentEnqueuesGetDistinctIdsAndAllReachTheWorker) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 25;
  auto [queue, rx] = open({.announce_capacity = 8});
  // The latch counts the four producers plus the main thread, so all start enqueueing together.
  std::latch start(kThreads + 1);
  std::vector<std::jthread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kPerThread; ++i) {
        EXPECT_TRUE(queue->enqueue(job(static_cast<std::uint64_t>(t * 1000 + i))).has_value());
      }
    });
  }
  start.arrive_and_wait();
  std::set<std::uint64_t> received;
  for (int i = 0; i < kThreads * kPerThread; ++i) {
    auto got = receive_within(rx);
    ASSERT_TRUE(got.has_value());
    received.insert(got->id);
    EXPECT_TRUE(queue->complete(got->id).has_value());
  }
  producers.clear();
  EXPECT_EQ(received.size(), static_cast<std::size_t>(kThreads * kPerThread));
  // Ids are dense from 1: 4 × 25 = 100 distinct ids with a maximum of 100 means none was skipped
  // or repeated.
  EXPECT_EQ(*received.rbegin(), static_cast<std::uint64_t>(kThreads * kPerThread));
  EXPECT_TRUE(queue->pending().empty());
  // One Enqueue and one Complete record per job: 2 × 100 = 200.
  EXPECT_EQ(log_records().size(), 2u * kThreads * kPerThread);
}

}  // namespace
}  // namespace jobs::durable::testing
