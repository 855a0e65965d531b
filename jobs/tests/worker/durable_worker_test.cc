#include "jobs/worker/durable_worker.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jobs/worker/entity_extraction.h"
#include "worker/duration_text.h"
#include "worker/worker_fixture.h"

namespace jobs::worker::testing {
namespace {

using namespace std::chrono_literals;

TEST(DurationTextTest, LargestUnitAtLeastOneWithoutTrailingZeros) {
  struct Case {
    std::chrono::nanoseconds elapsed;
    const char* text;
  };
  const Case cases[] = {
      {0ns, "0ns"},
      {812ns, "812ns"},
      {1000ns, "1µs"},
      {812400ns, "812.4µs"},
      {250ms, "250ms"},
      {1500us, "1.5ms"},
      {1500ms, "1.5s"},
      {1s + 1ns, "1.000000001s"},
      {3600s, "3600s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(duration_text(c.elapsed), c.text);
  }
}

TEST(NextEventTest, StopIsLookedAtFirstThenTheChannel) {
  using durable::JobEnvelope;
  {
    auto [tx, rx] = core::concurrency::make_channel<JobEnvelope>(4);
    auto [stop_tx, stop_rx] = core::concurrency::make_watch(false);
    ASSERT_TRUE(tx.try_send(JobEnvelope{.id = 1}).has_value());
    auto got = DurableWorker::next_event(stop_rx, rx);
    ASSERT_TRUE(std::holds_alternative<ReceivedEvent>(got));
    EXPECT_EQ(std::get<ReceivedEvent>(got).envelope.id, 1u);

    ASSERT_TRUE(tx.try_send(JobEnvelope{.id = 2}).has_value());
    stop_tx.send(false);  // any publication stops, whatever its value
    EXPECT_TRUE(std::holds_alternative<StopEvent>(DurableWorker::next_event(stop_rx, rx)))
        << "a stop wins over a waiting job";
  }
  {
    auto [tx, rx] = core::concurrency::make_channel<JobEnvelope>(4);
    auto [stop_tx, stop_rx] = core::concurrency::make_watch(false);
    { auto dropped = std::move(tx); }
    EXPECT_TRUE(std::holds_alternative<ClosedEvent>(DurableWorker::next_event(stop_rx, rx)));
  }
  {
    auto [tx, rx] = core::concurrency::make_channel<JobEnvelope>(4);
    auto [stop_tx, stop_rx] = core::concurrency::make_watch(false);
    { auto dropped = std::move(stop_tx); }
    EXPECT_TRUE(std::holds_alternative<StopEvent>(DurableWorker::next_event(stop_rx, rx)));
  }
}

class DurableWorkerTest : public WorkerFixture {
 protected:
  // Waits until `n` jobs in all have been handled since `logs` started.
  static bool wait_processed(const LogCapture& logs, std::size_t n) {
    return logs.wait_until([n](const auto& events) { return processed_count(events) >= n; });
  }
  void enqueue(durable::Job j) { ASSERT_TRUE(queue_->enqueue(std::move(j)).has_value()); }
};

TEST_F(DurableWorkerTest, RunsEachJobFlushesAndCompletesIt) {
  LogCapture logs;
  open_manual_queue();
  put_chunk(1, "a", {{"tenant", "acme"}});
  put_chunk(2, "b", {{"tenant", "acme"}});
  enqueue(job(1, "a startup written in rust"));
  enqueue(job(2, "nothing"));
  auto worker = start_worker();
  ASSERT_TRUE(wait_processed(logs, 2));

  EXPECT_EQ(queue_->stats().completed, 2u) << "a job that extracts nothing is completed too";
  EXPECT_TRUE(queue_->pending().empty());
  EXPECT_EQ(entity_nodes().size(), 2u);
  EXPECT_EQ(mentions_of(1).size(), 2u);
  worker.stop();
  ASSERT_TRUE(worker.ended());
  EXPECT_TRUE(worker.handle.join().has_value());
  EXPECT_EQ(logs.with_message("Durable worker started").size(), 1u);
  EXPECT_EQ(logs.with_message("Durable worker stopped").size(), 1u);
}

TEST_F(DurableWorkerTest, AFailedJobGoesBackToTheQueueUncompleted) {
  LogCapture logs;
  open_manual_queue();
  enqueue(job(99, "company"));  // no such chunk
  auto worker = start_worker();
  ASSERT_TRUE(wait_processed(logs, 1));

  const auto warned = logs.with_message("extraction for job 1 failed: Not found");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, core::log::Level::Warn);
  EXPECT_EQ(queue_->pending().at(1).attempt, 1u);
  EXPECT_EQ(timer_->delays().size(), 1u) << "the queue schedules the retry, not the worker";
  EXPECT_EQ(queue_->stats().completed, 0u);
}

// The completion record fails to reach "jobs.wal" after the job's graph changes were committed and
// flushed, and the process then dies: after a restart the job runs again, rewriting the same
// entity nodes and edges instead of adding new ones.
TEST_F(DurableWorkerTest, ACrashBetweenCommitAndCompletionReplaysWithoutDuplicates) {
  open_manual_queue();
  put_chunk(1, "a", {{"tenant", "acme"}});
  put_chunk(2, "b", {{"tenant", "acme"}});
  enqueue(job(1, "a startup written in rust"));
  enqueue(job(2, "the company and its organization"));
  {
    LogCapture logs;
    cipher_->failing = true;  // every later append to "jobs.wal" fails
    auto worker = start_worker();
    ASSERT_TRUE(wait_processed(logs, 2));
    const auto errors = starting_with(logs, "complete(");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_TRUE(errors[0].message.starts_with("complete(1) error: WAL error: ")) << errors[0].message;
    EXPECT_EQ(errors[0].level, core::log::Level::Error);
    EXPECT_EQ(entity_nodes().size(), 4u);
    crash(worker);
  }

  open_repo();
  EXPECT_EQ(entity_nodes().size(), 4u) << "the graph changes were durable before completion";
  open_queue();
  EXPECT_EQ(queue_->pending().size(), 2u) << "neither job was completed";
  LogCapture logs;
  auto worker = start_worker();
  ASSERT_TRUE(wait_processed(logs, 2));
  EXPECT_TRUE(queue_->pending().empty());
  EXPECT_EQ(entity_nodes().size(), 4u);
  EXPECT_EQ(mentions_of(1).size(), 2u);
  EXPECT_EQ(mentions_of(2).size(), 2u);
}

TEST_F(DurableWorkerTest, StopsPromptlyWhileWaiting) {
  LogCapture logs;
  open_queue();
  auto worker = start_worker();
  ASSERT_TRUE(logs.wait_for("Durable worker started", 1));
  worker.stop();
  ASSERT_TRUE(worker.ended());
  EXPECT_TRUE(worker.handle.join().has_value());
  EXPECT_EQ(logs.with_message("Durable worker stopped").size(), 1u);
}

TEST_F(DurableWorkerTest, StopsPromptlyDuringARetryBackOff) {
  LogCapture logs;
  open_queue({.retry_backoff = {3600, 0}});
  enqueue(job(99, "company"));
  auto worker = start_worker();
  ASSERT_TRUE(wait_processed(logs, 1));  // failed; its retry waits an hour
  worker.stop();
  ASSERT_TRUE(worker.ended());
  EXPECT_TRUE(worker.handle.join().has_value());
  EXPECT_EQ(queue_->pending().at(1).attempt, 1u) << "still pending for the next open";
}

TEST_F(DurableWorkerTest, StopsWhenTheStopSenderIsDropped) {
  open_queue();
  auto worker = start_worker();
  worker.stop_tx.reset();
  ASSERT_TRUE(worker.ended());
  EXPECT_TRUE(worker.handle.join().has_value());
}

TEST_F(DurableWorkerTest, AStopSignalAlreadyRaisedTakesNoJob) {
  LogCapture logs;
  open_queue();
  put_chunk(1, "a");
  enqueue(job(1, "rust"));
  auto [stop_tx, stop_rx] = core::concurrency::make_watch(false);
  stop_tx.send(true);
  DurableWorker::run(make_worker(), queue_, std::move(*announce_rx_), stop_rx);
  EXPECT_EQ(processed_so_far(logs), 0u);
  EXPECT_EQ(logs.with_message("Durable worker started").size(), 1u);
  EXPECT_EQ(logs.with_message("Durable worker stopped").size(), 1u);
  EXPECT_EQ(queue_->pending().size(), 1u);
  EXPECT_TRUE(entity_nodes().empty());
}

TEST_F(DurableWorkerTest, AStopDuringAJobLetsTheJobFinish) {
  LogCapture logs;
  scripted_->mode = ScriptedExtractor::Mode::Block;
  scripted_->entities = {{"Ada", "Person", 0.9f}};
  open_queue();
  put_chunk(1, "a");
  enqueue(job(1, "Ada", kScriptedModel));
  auto worker = start_worker();
  ASSERT_TRUE(scripted_->wait_entered());
  worker.stop();
  scripted_->release();
  ASSERT_TRUE(worker.ended());
  EXPECT_EQ(queue_->stats().completed, 1u);
  EXPECT_EQ(processed_so_far(logs), 1u) << "the job's handling ran to its end first";
  EXPECT_EQ(mentions_of(1).size(), 1u);
}

// A job whose commit is refused while the repository holds commits has not failed: it stays
// pending at attempt 0 (a single failure would dead-letter it here), runs again after each wait,
// and is completed once commits go on, in the same run.
TEST_F(DurableWorkerTest, AJobWhoseCommitIsHeldWaitsWithoutSpendingAnAttempt) {
  LogCapture logs;
  open_queue({.max_attempts = 1});
  put_chunk(1, "a");
  hold_commits(2);
  enqueue(job(1, "a startup written in rust"));
  auto worker = start_worker();
  // The open's refused rewrite, then the job's first three tries.
  ASSERT_TRUE(logs.wait_for("snapshot catalog cannot be written", 4));
  const auto held =
      logs.with_message("job 1 waits until commits go on; it is not failed: Snapshot error: IO error: Is a directory");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].level, core::log::Level::Warn);
  EXPECT_EQ(queue_->pending().at(1).attempt, 0u);
  EXPECT_EQ(queue_->stats(), (durable::DurableQueueStats{.enqueued = 1, .pending_count = 1}));
  EXPECT_EQ(processed_so_far(logs), 0u);
  EXPECT_TRUE(entity_nodes().empty());

  release_commits();
  ASSERT_TRUE(wait_processed(logs, 1));
  EXPECT_EQ(queue_->stats(), (durable::DurableQueueStats{.enqueued = 1, .completed = 1}));
  EXPECT_EQ(entity_nodes().size(), 2u);
  EXPECT_EQ(mentions_of(1).size(), 2u);
  EXPECT_TRUE(starting_with(logs, "extraction for job").empty());
}

// A stop while a job waits for commits to go on ends the worker at once, with the job and those
// behind it pending and no attempt spent; after a restart with the obstacle gone they all run.
TEST_F(DurableWorkerTest, AStopWhileCommitsAreHeldLeavesTheJobsPendingForTheNextOpen) {
  open_queue({.max_attempts = 1});
  put_chunk(1, "a");
  put_chunk(3, "c");
  hold_commits(2);
  enqueue(job(1, "a startup written in rust"));
  enqueue(job(3, "the company and its organization"));
  {
    LogCapture logs;
    auto worker = start_worker();
    ASSERT_TRUE(logs.wait_for("job 1 waits until commits go on; it is not failed: Snapshot error: IO error: Is a directory", 1));
    worker.stop();
    ASSERT_TRUE(worker.ended());
    EXPECT_TRUE(worker.handle.join().has_value());
    EXPECT_EQ(logs.with_message("job 1 left pending while commits are held").size(), 1u);
    EXPECT_EQ(processed_so_far(logs), 0u);
    const auto pending = queue_->pending();
    ASSERT_EQ(pending.size(), 2u);
    for (const auto& [id, envelope] : pending) EXPECT_EQ(envelope.attempt, 0u) << id;
    crash(worker);
  }

  release_commits();
  open_repo();
  open_queue({.max_attempts = 1});
  LogCapture logs;
  auto worker = start_worker();
  ASSERT_TRUE(wait_processed(logs, 2));
  EXPECT_EQ(queue_->stats().completed, 2u);
  EXPECT_TRUE(queue_->dead_letters().empty());
  EXPECT_EQ(mentions_of(1).size(), 2u);
  EXPECT_EQ(mentions_of(3).size(), 2u);
}

// A job whose extraction throws (a library's exception, or memory that runs out) has failed as one
// whose extraction returns an error: the queue retries it, and the worker goes on with the next job
// instead of ending while the server answers.
TEST_F(DurableWorkerTest, AJobThatThrowsHasFailedAndTheWorkerGoesOn) {
  LogCapture logs;
  open_manual_queue();
  put_chunk(1, "a");
  scripted_->mode = ScriptedExtractor::Mode::Throw;
  enqueue(job(1, "Ada", kScriptedModel));
  auto worker = start_worker();
  ASSERT_TRUE(wait_processed(logs, 1));
  scripted_->mode = ScriptedExtractor::Mode::OutOfMemory;
  enqueue(job(1, "Bob", kScriptedModel));
  ASSERT_TRUE(wait_processed(logs, 2));
  scripted_->mode = ScriptedExtractor::Mode::Entities;
  enqueue(job(1, "Cy", kScriptedModel));
  ASSERT_TRUE(wait_processed(logs, 3));

  EXPECT_EQ(logs.with_message("extraction for job 1 failed: extractor threw").size(), 1u);
  EXPECT_EQ(logs.with_message("extraction for job 2 failed: std::bad_alloc").size(), 1u);
  const auto pending = queue_->pending();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending.at(1).attempt, 1u);
  EXPECT_EQ(pending.at(2).attempt, 1u);
  EXPECT_EQ(queue_->stats().completed, 1u);
  worker.stop();
  ASSERT_TRUE(worker.ended());
  EXPECT_TRUE(worker.handle.join().has_value());
}

}  // namespace
}  // namespace jobs::worker::testing
