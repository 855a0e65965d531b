#include <cstdint>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "durable/queue_fixture.h"
#include "jobs/durable/durable_job_queue.h"

namespace jobs::durable::testing {
namespace {

class OpenTest : public QueueFixture {};

TEST_F(OpenTest, MissingLogAndDirectoryStartEmpty) {
  const auto nested = dir_.path() / "data" / "dir" / "jobs.wal";
  auto opened = DurableJobQueue::open(nested, {});
  ASSERT_TRUE(opened.has_value()) << debug_form(opened.error());
  EXPECT_TRUE(std::filesystem::exists(nested));
  EXPECT_EQ(opened->queue->stats(), DurableQueueStats{});
  EXPECT_TRUE(opened->queue->pending().empty());
  EXPECT_TRUE(opened->queue->dead_letters().empty());
  EXPECT_EQ(opened->queue->next_id(), 1u);
  EXPECT_EQ(std::filesystem::file_size(nested), 0u) << "open writes nothing";
}

TEST_F(OpenTest, ReplayRebuildsPendingCountersAndNextId) {
  struct Case {
    const char* name;
    std::vector<JobWalRecord> log;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> pending;  // id, attempt
    DurableQueueStats stats;
    std::uint64_t next_id;
  };
  const Case cases[] = {
      {"enqueue two, complete one", {enqueue_record(1), enqueue_record(2), complete_record(1)}, {{2, 0}},
       {.enqueued = 2, .completed = 1, .pending_count = 1}, 3},
      {"the last enqueue of an id wins", {enqueue_record(5, 0), enqueue_record(5, 1)}, {{5, 1}},
       {.enqueued = 1, .retried = 1, .pending_count = 1}, 6},
      {"enqueued again after completion", {enqueue_record(3), complete_record(3), enqueue_record(3)}, {{3, 0}},
       {.enqueued = 1, .completed = 1, .retried = 1, .pending_count = 1}, 4},
      {"complete alone", {complete_record(9)}, {}, {.completed = 1}, 1},
      {"dead letter for an id never enqueued", {dead_letter_record(4)}, {}, {.dead_lettered = 1}, 1},
      {"dead letter after enqueue", {enqueue_record(7), dead_letter_record(7)}, {}, {.enqueued = 1, .dead_lettered = 1},
       8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(log_path());
    write_records(c.log);
    auto [queue, rx] = open();
    std::vector<std::pair<std::uint64_t, std::uint32_t>> pending;
    for (const auto& [id, e] : queue->pending()) pending.emplace_back(id, e.attempt);
    EXPECT_EQ(pending, c.pending);
    EXPECT_EQ(queue->stats(), c.stats);
    EXPECT_EQ(queue->next_id(), c.next_id);
    // Exactly the pending jobs are announced, in ascending id order.
    for (const auto& [id, attempt] : c.pending) {
      auto got = receive_within(rx);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->id, id);
      EXPECT_EQ(got->attempt, attempt);
    }
    queue->announce(envelope(999));
    EXPECT_EQ(receive_within(rx)->id, 999u) << "nothing else was announced";
  }
}

TEST_F(OpenTest, DeadLetterTimeFallsBackToTheEnqueueTime) {
  write_records({enqueue_record(7), dead_letter_record(7), dead_letter_record(8, kDeadLetteredAtNotGiven),
                 dead_letter_record(9, 4242)});
  auto [queue, rx] = open();
  const auto letters = queue->dead_letters();
  ASSERT_EQ(letters.size(), 3u);
  EXPECT_EQ(letters[0].id, 7u);
  EXPECT_EQ(letters[0].reason, "boom");
  EXPECT_EQ(letters[0].attempts, 3u);
  EXPECT_EQ(letters[0].envelope, envelope(7, 3));
  EXPECT_EQ(letters[0].dead_lettered_at_ms, 1000) << "the envelope's enqueued_at_ms";
  EXPECT_EQ(letters[1].dead_lettered_at_ms, 1000);
  EXPECT_EQ(letters[2].dead_lettered_at_ms, 4242);
}

TEST_F(OpenTest, DeadLettersAreBoundedButAllCounted) {
  std::vector<JobWalRecord> log;
  for (std::uint64_t id = 1; id <= 1100; ++id) log.push_back(dead_letter_record(id));
  write_records(log);
  {
    auto [queue, rx] = open();
    const auto letters = queue->dead_letters();
    ASSERT_EQ(letters.size(), 1024u);
    EXPECT_EQ(letters.front().id, 77u);
    EXPECT_EQ(letters.back().id, 1100u);
    EXPECT_EQ(queue->stats().dead_lettered, 1100u);
  }
  auto [queue, rx] = open({.dead_letter_capacity = 0});
  EXPECT_TRUE(queue->dead_letters().empty());
  EXPECT_EQ(queue->stats().dead_lettered, 1100u);
}

TEST_F(OpenTest, SchemaVersionsOneAndTwoAreReadOthersFailTheOpen) {
  write_records({{1, {EnqueueOp{envelope(1)}}}, enqueue_record(2)});
  {
    auto [queue, rx] = open();
    EXPECT_EQ(queue->pending().size(), 2u);
  }
  for (const std::uint32_t bad : {3u, 0u}) {
    SCOPED_TRACE(bad);
    std::filesystem::remove(log_path());
    write_records({enqueue_record(1), {bad, {CompleteOp{1}}}});
    const auto before = file_contents();
    auto opened = try_open();
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().code, JobQueueErrc::SchemaVersion);
    EXPECT_EQ(opened.error().expected, 2u);
    EXPECT_EQ(opened.error().found, bad);
    EXPECT_EQ(file_contents(), before);
  }
}

TEST_F(OpenTest, UndecodablePayloadFailsTheOpenAndLeavesTheFile) {
  write_payloads({*encode_wal_record(enqueue_record(1)), R"({"v":2,"op":{"Complete":{"id":"1"}}})",
                  *encode_wal_record(enqueue_record(2))});
  const auto before = file_contents();
  auto opened = try_open();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().code, JobQueueErrc::Wal);
  EXPECT_EQ(opened.error().wal->code, storage::wal::WalErrc::CorruptEntry);
  EXPECT_EQ(message(opened.error()), "WAL error: Corrupt entry");
  EXPECT_EQ(file_contents(), before);
}

TEST_F(OpenTest, LongLogKeepsItsOrderAcrossDecodingBatches) {
  // Enough records for several decoding batches; a later record of an id must still win.
  std::vector<JobWalRecord> log;
  for (std::uint64_t id = 1; id <= 2600; ++id) log.push_back(enqueue_record(id));
  for (std::uint64_t id = 1; id <= 2600; id += 2) log.push_back(complete_record(id));
  log.push_back(enqueue_record(7, 2));
  write_records(log);
  auto [queue, rx] = open();
  const auto pending = queue->pending();
  ASSERT_EQ(pending.size(), 1301u);
  EXPECT_EQ(pending.begin()->first, 2u);
  EXPECT_EQ(pending.at(7).attempt, 2u);
  EXPECT_EQ(queue->next_id(), 2601u);
  EXPECT_EQ(queue->stats(), (DurableQueueStats{.enqueued = 2600, .completed = 1300, .retried = 1, .pending_count = 1301}));
}

TEST_F(OpenTest, UndecodablePayloadDeepInALongLogFailsTheOpen) {
  std::vector<std::string> payloads;
  for (std::uint64_t id = 1; id <= 2500; ++id) payloads.push_back(*encode_wal_record(enqueue_record(id)));
  payloads[1999] = R"({"v":2,"op":{"Complete":{"id":"1"}}})";
  write_payloads(payloads);
  const auto before = file_contents();
  auto opened = try_open();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().code, JobQueueErrc::Wal);
  EXPECT_EQ(opened.error().wal->code, storage::wal::WalErrc::CorruptEntry);
  EXPECT_EQ(file_contents(), before);
}

TEST_F(OpenTest, BadChecksumFailsOrCutsAsConfigured) {
  write_records({enqueue_record(1), enqueue_record(2), enqueue_record(3)});
  std::string bytes = file_contents();
  const std::size_t first_end = bytes.size() / 3;  // three frames of equal size
  bytes[first_end + storage::wal::WalFrame::kHeaderSize + 5] ^= 0x01;
  set_file_contents(bytes);

  auto strict = try_open();
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().wal->code, storage::wal::WalErrc::CrcMismatch);
  EXPECT_EQ(file_contents(), bytes);

  auto [queue, rx] = open({.truncate_on_corruption = true});
  EXPECT_EQ(queue->pending().size(), 1u);
  EXPECT_EQ(queue->next_id(), 2u);
  EXPECT_EQ(file_contents().size(), first_end);
}

TEST_F(OpenTest, JobsPastTheChannelCapacityWaitInTheirOwnDeliveries) {
  std::vector<JobWalRecord> log;
  for (std::uint64_t id = 1; id <= 300; ++id) log.push_back(enqueue_record(id));
  write_records(log);
  LogCapture logs;
  auto [queue, rx] = open();
  const auto warnings = logs.with_message("announcement channel full; deferring delivery until the worker drains");
  ASSERT_EQ(warnings.size(), 44u);
  std::set<std::uint64_t> deferred;
  for (const auto& w : warnings) deferred.insert(w.fields.at("job_id").get<std::uint64_t>());
  EXPECT_EQ(*deferred.begin(), 257u);
  EXPECT_EQ(*deferred.rbegin(), 300u);
  // The first 256 arrive in id order, then the rest in no fixed order.
  for (std::uint64_t id = 1; id <= 256; ++id) ASSERT_EQ(receive_within(rx)->id, id);
  std::set<std::uint64_t> rest;
  for (int i = 0; i < 44; ++i) {
    auto got = receive_within(rx);
    ASSERT_TRUE(got.has_value());
    rest.insert(got->id);
  }
  EXPECT_EQ(rest, deferred);
}

TEST_F(OpenTest, AnnounceCapacityZeroHoldsOneJob) {
  write_records({enqueue_record(1), enqueue_record(2)});
  LogCapture logs;
  auto [queue, rx] = open({.announce_capacity = 0});
  EXPECT_EQ(logs.with_message("announcement channel full; deferring delivery until the worker drains").size(), 1u);
  EXPECT_EQ(receive_within(rx)->id, 1u);
  EXPECT_EQ(receive_within(rx)->id, 2u);
}

TEST_F(OpenTest, RestartAfterEverythingCompletedContinuesTheIds) {
  std::vector<JobWalRecord> log;
  for (std::uint64_t id = 1; id <= 10; ++id) log.push_back(enqueue_record(id));
  for (std::uint64_t id = 1; id <= 10; ++id) log.push_back(complete_record(id));
  write_records(log);
  auto [queue, rx] = open();
  EXPECT_TRUE(queue->pending().empty());
  ASSERT_TRUE(queue->enqueue(job(1)).has_value());
  EXPECT_EQ(receive_within(rx)->id, 11u);
}

}  // namespace
}  // namespace jobs::durable::testing
