/*
 * Checks the durable queue's retry helpers one function at a time, with no queue open. It covers
 * the back-off delay that doubles per failed attempt and saturates, its conversion to a timer
 * wait, the pool timer's callback, the epoch millisecond clock, the capped dead-letter list, and
 * the texts of queue errors.
 */
#include "jobs/durable/retry.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <limits>

#include <gtest/gtest.h>

#include "durable/queue_fixture.h"
#include "jobs/durable/durable_queue_state.h"
#include "jobs/durable/job_queue_error.h"

namespace jobs::durable::testing {
namespace {

TEST(RetryDelay, DoublesPerFailureAndSaturates) {
  struct Case {
    const char* name;
    SecondsNanos backoff;
    std::uint32_t attempt;
    SecondsNanos expected;
  };
  const SecondsNanos ms100 = SecondsNanos::from_millis(100);
  // The factor is 2^(attempt-1), with attempt 0 treated as 1, and it is capped at 2^32 - 1 from
  // attempt 33 on. For example, 100 ms at attempt 5 is 100 ms × 16 = 1.6 s, so one second carries
  // and 600'000'000 ns stay. A product past the seconds range yields SecondsNanos::max().
  const Case cases[] = {
      {"attempt 0 counts as 1", ms100, 0, ms100},
      {"first retry", ms100, 1, ms100},
      {"second retry", ms100, 2, {0, 200'000'000}},
      {"third", ms100, 3, {0, 400'000'000}},
      {"nanoseconds carry into seconds", ms100, 5, {1, 600'000'000}},
      {"attempt 32: factor 2^31", {1, 0}, 32, {2147483648u, 0}},
      {"attempt 33: factor 2^32 - 1", {1, 0}, 33, {4294967295u, 0}},
      {"attempt 40: factor stays 2^32 - 1", {10, 0}, 40, {42949672950u, 0}},
      {"seconds overflow", {5'000'000'000u, 0}, 40, SecondsNanos::max()},
      {"largest nanoseconds times largest factor", {0, 999'999'999}, 40,
       {(999'999'999ull * 4294967295ull) / 1'000'000'000, (999'999'999ull * 4294967295ull) % 1'000'000'000}},
      {"zero back-off", {0, 0}, 7, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(retry_delay(c.backoff, c.attempt), c.expected);
  }
}

TEST(RetryDelay, TimerWaitsThirtyYearsForADelayPastTheClock) {
  const auto now = std::chrono::steady_clock::now();
  // A delay the clock can hold comes back unchanged. The maximum delay and a delay of 42949672950
  // s both come back as kFarFuture instead, and the last check pins kFarFuture to 946,080,000 s,
  // which is 30 × 365 days.
  EXPECT_EQ(timer_wait(SecondsNanos::from_millis(1500), now), std::chrono::milliseconds(1500));
  EXPECT_EQ(timer_wait(SecondsNanos::max(), now), kFarFuture);
  EXPECT_EQ(timer_wait({42949672950u, 0}, now), kFarFuture);
  EXPECT_EQ(kFarFuture, std::chrono::seconds(946'080'000));
}

TEST(RetryDelay, PoolTimerRunsTheCallbackAfterAShortOrZeroDelay) {
  // Both a zero delay and a 1 ms delay must fire; the promise turns the callback into a future
  // that is waited on for at most kTimeout.
  for (const SecondsNanos delay : {SecondsNanos{0, 0}, SecondsNanos{0, 1'000'000}}) {
    std::promise<void> ran;
    pool_retry_timer()->start(delay, [&ran] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(kTimeout), std::future_status::ready);
  }
}

TEST(NowMs, CountsMillisecondsSinceTheEpochAndZeroBeforeIt) {
  using std::chrono::system_clock;
  const auto epoch = system_clock::time_point{};
  // Sub-millisecond parts are dropped, so 1'700'000'000'123'999'999 ns gives 1'700'000'000'123 ms;
  // times at or before the epoch give 0 rather than a negative count.
  EXPECT_EQ(ms_since_epoch(epoch + std::chrono::nanoseconds(1'700'000'000'123'999'999)), 1'700'000'000'123);
  EXPECT_EQ(ms_since_epoch(epoch), 0);
  EXPECT_EQ(ms_since_epoch(epoch - std::chrono::hours(24)), 0);
  EXPECT_GT(now_ms(), 1'600'000'000'000);
}

TEST(PushDeadLetter, KeepsTheNewestWithinCapacity) {
  const auto entry = [](std::uint64_t id) { return DeadLetterEntry{.id = id}; };
  std::deque<DeadLetterEntry> list;
  // With capacity 2, pushing ids 1, 2 and 3 drops the oldest and leaves 2 then 3; capacity 0 keeps
  // nothing.
  for (std::uint64_t id = 1; id <= 3; ++id) push_dead_letter(list, entry(id), 2);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.front().id, 2u);
  EXPECT_EQ(list.back().id, 3u);
  std::deque<DeadLetterEntry> none;
  push_dead_letter(none, entry(1), 0);
  EXPECT_TRUE(none.empty());
}

TEST(JobQueueError, TextsDebugFormsAndCauses) {
  using storage::wal::WalErrc;
  using storage::wal::WalError;
  // The message prefixes each layer's text, the debug form nests the layers, and causes lists the
  // inner texts from the outermost one down to the OS error.
  const auto io = JobQueueError::from_wal(WalError::from_io(std::make_error_code(std::errc::no_space_on_device)));
  EXPECT_EQ(message(io), "WAL error: IO error: No space left on device");
  EXPECT_EQ(debug_form(io), "Wal(Io(Os { code: 28, kind: StorageFull, message: \"No space left on device\" }))");
  EXPECT_EQ(causes(io), (std::vector<std::string>{"IO error: No space left on device", "No space left on device"}));

  const auto corrupt = JobQueueError::from_wal(WalError{WalErrc::CorruptEntry, {}, {}});
  EXPECT_EQ(message(corrupt), "WAL error: Corrupt entry");
  EXPECT_EQ(debug_form(corrupt), "Wal(CorruptEntry)");

  const auto version = JobQueueError::schema_version(2, 3);
  EXPECT_EQ(message(version), "Unsupported job WAL schema version: expected 2, found 3");
  EXPECT_EQ(debug_form(version), "SchemaVersion { expected: 2, found: 3 }");
  // A schema version error wraps no inner error, so its cause list is empty.
  EXPECT_TRUE(causes(version).empty());

  const JobQueueError serialization{.code = JobQueueErrc::Serialization, .inner = "bad byte"};
  EXPECT_EQ(message(serialization), "Serialization error: bad byte");
  EXPECT_EQ(debug_form(serialization), "Serialization(bad byte)");
}

}  // namespace
}  // namespace jobs::durable::testing
