/*
 * Tests opening a DurableJobQueue over its log. Open creates a missing path, then replays the
 * Enqueue, Complete and DeadLetter records to rebuild the pending jobs, the bounded dead-letter
 * list, the counters and the next id. It then announces the pending jobs in ascending id order and
 * defers those past the channel capacity. Schema versions 1 and 2 are read and any other version
 * fails the open. Undecodable or damaged frames also fail it and leave the file unchanged, unless
 * truncate_on_corruption cuts the file at the damage. rebuild_one_by_one is a reference model that
 * the replay must match, including across several decoding batches.
 */
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "durable/job_log_replay.h"
#include "durable/queue_fixture.h"
#include "jobs/durable/durable_job_queue.h"

namespace jobs::durable::testing {
namespace {

class OpenTest : public QueueFixture {};

TEST_F(OpenTest, MissingLogAndDirectoryStartEmpty) {
  // Neither the directories nor the file exist yet; open creates both and writes no bytes.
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
  // Counters follow distinct ids. A second Enqueue of an id counts as a retry, not a new enqueue,
  // and a Complete or DeadLetter is counted even for an id never enqueued. Only Enqueue records
  // move next_id past the highest id, so a log without any leaves it at 1.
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
    // Each case starts from an empty log.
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
    // A marker announced by hand must be the next thing received; any extra announcement from
    // replay would arrive before it.
    queue->announce(envelope(999));
    EXPECT_EQ(receive_within(rx)->id, 999u) << "nothing else was announced";
  }
}

TEST_F(OpenTest, DeadLetterTimeFallsBackToTheEnqueueTime) {
  // Records 7 and 8 carry no usable time and fall back to the envelope's enqueued_at_ms of 1000;
  // record 9 keeps its own 4242.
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
  // 1100 dead letters against a list that keeps 1024 here: the oldest 1100 − 1024 = 76 are
  // dropped, so the list runs from id 77 to id 1100.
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
  // Capacity 0 keeps no entries, yet replay still counts every dead letter.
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
    // A valid record followed by one of version 3 or version 0.
    write_records({enqueue_record(1), {bad, {CompleteOp{1}}}});
    const auto before = file_contents();
    auto opened = try_open();
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().code, JobQueueErrc::SchemaVersion);
    EXPECT_EQ(opened.error().expected, 2u);
    EXPECT_EQ(opened.error().found, bad);
    // A version failure leaves the file untouched.
    EXPECT_EQ(file_contents(), before);
  }
}

// The error line names the file, the frame's offset and its lsn: cutting the file there, the queue
// opens with every record before it.
TEST_F(OpenTest, UndecodablePayloadFailsTheOpenAndLeavesTheFile) {
  // The second payload's Complete carries its id as a string, so the frame is intact but does not
  // decode as a job record.
  const std::string first = *encode_wal_record(enqueue_record(1));
  write_payloads({first, R"({"v":2,"op":{"Complete":{"id":"1"}}})", *encode_wal_record(enqueue_record(2))});
  const auto before = file_contents();
  LogCapture logs;
  auto opened = try_open();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().code, JobQueueErrc::Wal);
  EXPECT_EQ(opened.error().wal->code, storage::wal::WalErrc::CorruptEntry);
  EXPECT_EQ(message(opened.error()), "WAL error: Corrupt entry");
  EXPECT_EQ(file_contents(), before);
  const auto logged = logs.with_message("log frame does not decode as a job record");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].fields.at("path"), log_path().string());
  // The offset is where the second frame starts, one header plus the first payload, and that
  // frame's lsn is 2.
  EXPECT_EQ(logged[0].fields.at("offset"), storage::wal::WalFrame::kHeaderSize + first.size());
  EXPECT_EQ(logged[0].fields.at("lsn"), 2u);

  // Cutting the file at the logged offset keeps only the first record, and open then succeeds with
  // one pending job.
  std::filesystem::resize_file(log_path(), logged[0].fields.at("offset").get<std::uint64_t>());
  auto [queue, rx] = open();
  EXPECT_EQ(queue->pending().size(), 1u);
}

TEST_F(OpenTest, LongLogKeepsItsOrderAcrossDecodingBatches) {
  // Enough records for several decoding batches; a later record of an id must still win.
  std::vector<JobWalRecord> log;
  // 2600 enqueues, then completions of the odd ids 1 to 2599 (1300 records), then id 7 enqueued
  // again at attempt 2. Pending ends as the 1300 even ids plus id 7, 1301 in all, starting at 2;
  // the re-enqueue counts as one retry and next_id is 2601.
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
  // Record 2000 of 2500 has the string id and cannot decode.
  payloads[1999] = R"({"v":2,"op":{"Complete":{"id":"1"}}})";
  write_payloads(payloads);
  const auto before = file_contents();
  auto opened = try_open();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().code, JobQueueErrc::Wal);
  EXPECT_EQ(opened.error().wal->code, storage::wal::WalErrc::CorruptEntry);
  EXPECT_EQ(file_contents(), before);
}

// The strict open names the damaged frame's own offset, where a cut keeps the frame before it.
TEST_F(OpenTest, DamagedMiddleFrameFailsOrCutsAsConfigured) {
  write_records({enqueue_record(1), enqueue_record(2), enqueue_record(3)});
  const std::string intact = file_contents();
  // The three payloads have equal size, so each frame is a third of the file and the second frame
  // starts at first_end.
  const std::size_t first_end = intact.size() / 3;  // three frames of equal size
  using storage::wal::WalFrame;
  struct Case {
    const char* name;
    std::size_t at;  // the first byte changed
    std::size_t count;
    char value;  // 0: each byte flipped in its lowest bit; otherwise set to this
  };
  // Each case damages only the second frame, so the last intact lsn is 1.
  const Case cases[] = {
      {"payload byte: the checksum fails", first_end + WalFrame::kHeaderSize + 5, 1, 0},
      {"lsn 2 made 3: the header is damaged", first_end + WalFrame::kLsnOffset + 7, 1, 0},
      // Not an empty frame followed by stray bytes: a job record is never empty.
      {"checksum and length zeroed", first_end + WalFrame::kCrcOffset, 8, '\0'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = intact;
    for (std::size_t i = c.at; i < c.at + c.count; ++i) {
      bytes[i] = c.value == 0 ? static_cast<char>(bytes[i] ^ 0x01) : c.value;
    }
    set_file_contents(bytes);

    LogCapture logs;
    auto strict = try_open();
    ASSERT_FALSE(strict.has_value());
    // All three kinds of damage surface as CrcMismatch in the strict open, which leaves the file
    // as it was.
    EXPECT_EQ(strict.error().wal->code, storage::wal::WalErrc::CrcMismatch);
    EXPECT_EQ(file_contents(), bytes);
    std::vector<LogCapture::Event> named = logs.with_message("log frame fails its checksum");
    // One of the two messages is logged, depending on the damage; together there must be exactly
    // one event, at the second frame's offset.
    for (const auto& event : logs.with_message("log frame header is damaged")) named.push_back(event);
    ASSERT_EQ(named.size(), 1u);
    EXPECT_EQ(named[0].fields.at("path"), log_path().string());
    EXPECT_EQ(named[0].fields.at("offset"), first_end);
    EXPECT_EQ(named[0].fields.at("last_intact_lsn"), 1u);

    // With truncate_on_corruption the file is cut at the damaged frame, keeping record 1, so
    // next_id is 2.
    auto [queue, rx] = open({.truncate_on_corruption = true});
    EXPECT_EQ(queue->pending().size(), 1u);
    EXPECT_EQ(queue->next_id(), 2u);
    EXPECT_EQ(file_contents().size(), first_end);
  }
}

TEST_F(OpenTest, JobsPastTheChannelCapacityWaitInTheirOwnDeliveries) {
  std::vector<JobWalRecord> log;
  // 300 pending jobs against the default channel: 256 fit, and each of the other 300 − 256 = 44
  // waits in a deferred delivery that logs one warning.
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
  // Capacity 0 still lets one job into the channel, so only job 2 is deferred.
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
  // The id continues after the highest enqueued id, 10, even though nothing is pending.
  EXPECT_EQ(receive_within(rx)->id, 11u);
}

// The queue rebuilt from `log` one record at a time, as the log's records define it.
struct Expected {
  std::map<std::uint64_t, JobEnvelope> pending;
  // Oldest first, trimmed to the capacity.
  std::deque<DeadLetterEntry> dead_letters;
  DurableQueueStats stats;
  std::uint64_t next_id = 1;
};

// Applies each record in turn to a plain map and sets, giving the state the replay must match.
// Pending keeps the last Enqueue of an id and loses it on a Complete or DeadLetter; the counters
// come from distinct ids.
Expected rebuild_one_by_one(const std::vector<JobWalRecord>& log, std::size_t dead_letter_capacity) {
  Expected out;
  std::set<std::uint64_t> enqueued;
  std::set<std::uint64_t> completed;
  std::set<std::uint64_t> dead_lettered;
  std::uint64_t enqueues = 0;
  for (const JobWalRecord& record : log) {
    if (const auto* op = std::get_if<EnqueueOp>(&record.op.kind)) {
      enqueued.insert(op->envelope.id);
      ++enqueues;
      out.pending[op->envelope.id] = op->envelope;
      // max keeps next_id from falling when ids arrive out of order.
      out.next_id = std::max(out.next_id, op->envelope.id + 1);
    } else if (const auto* op = std::get_if<CompleteOp>(&record.op.kind)) {
      out.pending.erase(op->id);
      completed.insert(op->id);
    } else if (const auto* op = std::get_if<DeadLetterOp>(&record.op.kind)) {
      out.pending.erase(op->id);
      dead_lettered.insert(op->id);
      const std::int64_t at =
          op->dead_lettered_at_ms == kDeadLetteredAtNotGiven ? op->envelope.enqueued_at_ms : op->dead_lettered_at_ms;
      out.dead_letters.push_back({op->id, op->reason, op->envelope, op->envelope.attempt, at});
      // Trims from the front so the newest entries stay; with capacity 0 each entry is removed as
      // soon as it is added.
      if (out.dead_letters.size() > dead_letter_capacity) out.dead_letters.pop_front();
    }
  }
  // The positional order is enqueued, completed, retried, dead_lettered, pending_count. Retried
  // counts the enqueues beyond the first of each id, so enqueues of ids 3, 3 and 5 give 3 − 2 = 1.
  out.stats = {enqueued.size(), completed.size(), enqueues - enqueued.size(), dead_lettered.size(), out.pending.size()};
  return out;
}

TEST_F(OpenTest, LongMixedLogRebuildsAsItsRecordsOneByOne) {
  // Several decoding batches of enqueues, retries, completions and dead letters, with ids that
  // come back after completion, ids never enqueued, and ids out of order.
  std::vector<JobWalRecord> log;
  std::map<std::uint64_t, std::uint32_t> live;  // id -> attempt
  std::uint64_t next = 1;
  std::uint64_t seed = 12345;
  // A fixed-seed linear congruential generator makes the random log the same on every run; roll(n)
  // returns a value below n.
  const auto roll = [&seed](std::uint64_t n) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    return (seed >> 33) % n;
  };
  // Enough records to fill three decoding batches and part of a fourth.
  while (log.size() < 3 * JobLogReplay::kBatchRecords + 123) {
    const std::uint64_t pick = roll(10);
    // Picks 0 to 3, or an empty live set, enqueue a new id.
    if (live.empty() || pick < 4) {
      // One time in 20 an id 50 ahead is used; next++ reaches that id later, so it is enqueued
      // again, possibly after it was completed or dead-lettered.
      const std::uint64_t id = roll(20) == 0 ? next + 50 : next++;  // some ids jump ahead, later reused
      live[id] = 0;
      log.push_back(enqueue_record(id));
      continue;
    }
    // Otherwise a random live id gets a retry (picks 4 and 5), a completion (6 and 7) or a dead
    // letter (8); pick 9 writes a Complete or DeadLetter for an id offset by one or two million.
    const auto it = std::next(live.begin(), static_cast<std::ptrdiff_t>(roll(live.size())));
    const std::uint64_t id = it->first;
    if (pick < 6) {
      log.push_back(enqueue_record(id, ++it->second));
    } else if (pick < 8) {
      log.push_back(complete_record(id));
      live.erase(it);
    } else if (pick < 9) {
      // The dead letter's envelope is one attempt past the live one, and its time is either not
      // given or 7000 plus the id.
      log.push_back({kJobWalSchemaVersion, {DeadLetterOp{id, "boom " + std::to_string(id), envelope(id, it->second + 1),
                                                         roll(2) == 0 ? kDeadLetteredAtNotGiven : 7000 + static_cast<std::int64_t>(id)}}});
      live.erase(it);
    } else {
      log.push_back(roll(2) == 0 ? complete_record(1'000'000 + id) : dead_letter_record(2'000'000 + id));
    }
  }
  write_records(log);
  const JobQueueConfig config{.dead_letter_capacity = 40};
  const Expected expected = rebuild_one_by_one(log, config.dead_letter_capacity);
  // Guards that the random log exercises enough pending jobs, trimming of the dead-letter list and
  // retries.
  ASSERT_GT(expected.pending.size(), 100u);
  ASSERT_GT(expected.stats.dead_lettered, 40u);
  ASSERT_GT(expected.stats.retried, 100u);

  // Replay through open and through open_manual over a log the caller opened must rebuild the same
  // state.
  for (const bool over_open_log : {false, true}) {
    SCOPED_TRACE(over_open_log ? "over a log opened by the caller" : "open");
    auto [queue, rx] = over_open_log ? open_manual(config) : open(config);
    EXPECT_EQ(queue->pending(), expected.pending);
    const auto letters = queue->dead_letters();
    EXPECT_EQ(std::deque<DeadLetterEntry>(letters.begin(), letters.end()), expected.dead_letters);
    EXPECT_EQ(queue->stats(), expected.stats);
    EXPECT_EQ(queue->next_id(), expected.next_id);
  }
}

TEST_F(OpenTest, FailuresKeepTheirPrecedenceAcrossDecodingBatches) {
  constexpr std::size_t kBatch = JobLogReplay::kBatchRecords;
  // Three full batches and a partial fourth, so failures can sit inside batches, at their edges
  // and in the last one.
  constexpr std::size_t kRecords = 3 * kBatch + 100;
  enum class Tail { Whole, Torn, BadChecksum };
  struct Case {
    const char* name;
    std::vector<std::size_t> corrupt;                               // records that do not decode
    std::vector<std::pair<std::size_t, std::uint32_t>> versions;  // records of another version
    Tail tail = Tail::Whole;
    std::size_t bad_checksum_at = 0;  // Tail::BadChecksum: the record whose payload is damaged
    bool truncate_on_corruption = false;
    std::optional<storage::wal::WalErrc> wal_error;  // else SchemaVersion when `found`, else success
    std::optional<std::uint32_t> found;
    std::optional<std::size_t> records_kept;  // the file is cut after this many records
  };
  // A corrupt record wins over a bad version whichever comes first, and among bad versions the
  // earliest is reported. A torn tail is cut even when a corrupt record fails the open. A bad
  // checksum in the strict open wins over an earlier corrupt record. With truncate_on_corruption
  // the file is cut at the bad checksum, and only what precedes the cut counts.
  const Case cases[] = {
      {"corrupt inside the first batch", {100}, {}, Tail::Whole, 0, false, storage::wal::WalErrc::CorruptEntry},
      {"corrupt as a batch's last record", {kBatch - 1}, {}, Tail::Whole, 0, false, storage::wal::WalErrc::CorruptEntry},
      {"corrupt as a batch's first record", {kBatch}, {}, Tail::Whole, 0, false, storage::wal::WalErrc::CorruptEntry},
      {"corrupt in the last, partial batch", {kRecords - 1}, {}, Tail::Whole, 0, false, storage::wal::WalErrc::CorruptEntry},
      {"bad version before a corrupt record", {2 * kBatch + 5}, {{10, 3}}, Tail::Whole, 0, false, storage::wal::WalErrc::CorruptEntry},
      {"corrupt record before a bad version", {10}, {{2 * kBatch, 3}}, Tail::Whole, 0, false, storage::wal::WalErrc::CorruptEntry},
      {"first of two bad versions", {}, {{kBatch + 1, 3}, {2 * kBatch, 0}}, Tail::Whole, 0, false, std::nullopt, 3u},
      {"bad version as the last record", {}, {{kRecords - 1, 0}}, Tail::Whole, 0, false, std::nullopt, 0u},
      {"corrupt record and a torn tail", {50}, {}, Tail::Torn, 0, false, storage::wal::WalErrc::CorruptEntry, std::nullopt, kRecords},
      {"corrupt record before a bad checksum", {50}, {}, Tail::BadChecksum, 2 * kBatch, false, storage::wal::WalErrc::CrcMismatch},
      {"bad version before a cut at a bad checksum", {}, {{10, 3}}, Tail::BadChecksum, 2 * kBatch, true, std::nullopt, 3u, 2 * kBatch},
      {"corrupt record after a cut at a bad checksum", {2 * kBatch}, {}, Tail::BadChecksum, kBatch, true, std::nullopt, std::nullopt, kBatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> payloads;
    for (std::size_t i = 0; i < kRecords; ++i) payloads.push_back(*encode_wal_record(enqueue_record(i + 1)));
    for (const std::size_t i : c.corrupt) payloads[i] = R"({"v":2,"op":{"Complete":{"id":"1"}}})";
    // Complete records of version v whose id follows the record's position.
    for (const auto& [i, v] : c.versions) payloads[i] = *encode_wal_record({v, {CompleteOp{i + 1}}});
    std::vector<std::uint64_t> ends;  // the file's size after each record
    std::uint64_t end = 0;
    // ends[i] is the file's size after record i: a header plus the payload for each frame.
    for (const auto& p : payloads) ends.push_back(end += storage::wal::WalFrame::kHeaderSize + p.size());
    if (c.tail == Tail::Torn) payloads.push_back(*encode_wal_record(enqueue_record(kRecords + 1)));
    std::filesystem::remove(log_path());
    write_payloads(payloads);
    std::string bytes = file_contents();
    // Removing the last 5 bytes tears the extra final frame.
    if (c.tail == Tail::Torn) bytes.resize(bytes.size() - 5);
    // Flips a payload byte of record bad_checksum_at, whose frame starts where the record before
    // it ends.
    if (c.tail == Tail::BadChecksum) bytes[ends[c.bad_checksum_at - 1] + storage::wal::WalFrame::kHeaderSize + 3] ^= 0x01;
    set_file_contents(bytes);

    auto opened = try_open({.truncate_on_corruption = c.truncate_on_corruption});
    if (c.wal_error) {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().code, JobQueueErrc::Wal);
      EXPECT_EQ(opened.error().wal->code, *c.wal_error);
    } else if (c.found) {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().code, JobQueueErrc::SchemaVersion);
      EXPECT_EQ(opened.error().found, *c.found);
    } else {
      ASSERT_TRUE(opened.has_value()) << debug_form(opened.error());
      // Only the surviving records were replayed, one enqueue each.
      EXPECT_EQ(opened->queue->stats().enqueued, *c.records_kept);
    }
    // Replacing the result destroys the queue and closes its log before the file is read.
    opened = std::unexpected(JobQueueError::schema_version(0, 0));  // drops the queue and its log
    // The file is cut after records_kept records when that is given, and is otherwise unchanged.
    EXPECT_EQ(file_contents(), c.records_kept ? bytes.substr(0, ends[*c.records_kept - 1]) : bytes);

    // Only with an intact tail: open_log over a Wal opened separately must report the same kind of
    // failure.
    if (c.tail == Tail::Whole) {
      // Over a log the caller opened, the same failure comes first.
      auto wal = storage::wal::Wal::open(log_path(), {});
      ASSERT_TRUE(wal.has_value());
      auto replayed = DurableJobQueue::open_log(std::move(*wal), {}, timer_);
      ASSERT_FALSE(replayed.has_value());
      EXPECT_EQ(replayed.error().code, c.wal_error ? JobQueueErrc::Wal : JobQueueErrc::SchemaVersion);
      if (c.found) {
        EXPECT_EQ(replayed.error().found, *c.found);
      }
    }
  }
}

}  // namespace
}  // namespace jobs::durable::testing
