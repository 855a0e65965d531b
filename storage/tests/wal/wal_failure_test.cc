#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "core/testing/address_space.h"
#include "core/testing/log_capture.h"
#include "core/testing/sanitizer.h"
#include "core/testing/test_child.h"
#include "storage/wal/wal.h"
#include "wal/wal_fixture.h"

namespace storage::wal::testing {
namespace {

using storage::testing::bytes_of;
using Bytes = std::vector<std::byte>;

// Write and sync failures put in the file's path: the log must drop what was not acknowledged as
// durable and go on, or stop trusting the file when it cannot.
class WalFailureTest : public WalFixture {
 protected:
  std::shared_ptr<FaultPlan> plan_ = std::make_shared<FaultPlan>();
};

// Every later call on a log that cannot recover returns Failed with the cause.
void expect_failed_for_good(Wal& wal, const WalError& cause) {
  EXPECT_TRUE(wal.is_failed());
  const auto appended = wal.append(bytes_of("more"));
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(appended.error().code, WalErrc::Failed);
  EXPECT_EQ(appended.error().io, cause.io);
  EXPECT_EQ(message(appended.error()), "Log failed and could not be recovered: " + message(cause));
  const auto synced = wal.sync();
  ASSERT_FALSE(synced.has_value());
  EXPECT_EQ(synced.error().code, WalErrc::Failed);
  EXPECT_FALSE(wal.flush().has_value());
  EXPECT_FALSE(wal.truncate_to(0).has_value());
  EXPECT_FALSE(wal.replay([](std::uint64_t, std::vector<std::byte>) -> std::expected<void, WalError> {
                  return {};
                }).has_value());
}

TEST_F(WalFailureTest, FailedSyncDropsItsFrameAndTheLogGoesOn) {
  auto wal = open_faulty(plan_);
  ASSERT_TRUE(wal.has_value());
  ASSERT_EQ(wal->append(bytes_of("kept")), 1u);
  const std::uint64_t kept_end = file_size();
  plan_->fail_next_sync();
  const std::uint64_t syncs_before = plan_->syncs;

  auto failed = wal->append(bytes_of("unsure"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(message(failed.error()), "IO error: Input/output error");
  // Recovered at once: a fresh handle, the unsynced frame cut off and the cut synced.
  EXPECT_FALSE(wal->is_failed());
  EXPECT_EQ(plan_->reopens, 1u);
  EXPECT_EQ(plan_->syncs, syncs_before + 2);
  EXPECT_EQ(file_size(), kept_end);
  EXPECT_EQ(wal->last_lsn(), 1u);
  EXPECT_EQ(wal->durable_lsn(), 1u);

  // A crash now finds only the acknowledged frame.
  auto frames = reopen_and_read();
  ASSERT_TRUE(frames.has_value());
  EXPECT_EQ(*frames, (Frames{{1, "kept"}}));

  // The dropped frame's lsn goes to the next append, which lands right after the kept frame.
  ASSERT_EQ(wal->append(bytes_of("later")), 2u);
  EXPECT_EQ(wal->durable_lsn(), 2u);
  frames = reopen_and_read();
  ASSERT_TRUE(frames.has_value());
  EXPECT_EQ(*frames, (Frames{{1, "kept"}, {2, "later"}}));
}

TEST_F(WalFailureTest, TornWriteIsCutBeforeTheNextAppend) {
  auto wal = open_faulty(plan_);
  ASSERT_TRUE(wal.has_value());
  ASSERT_EQ(wal->append(bytes_of("kept")), 1u);
  plan_->fail_append_at = plan_->appends + 1;
  plan_->partial_bytes = 10;  // part of the next frame's header reaches the file

  auto failed = wal->append(bytes_of("torn"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, WalErrc::Io);
  EXPECT_FALSE(wal->is_failed());
  EXPECT_EQ(wal->durable_lsn(), 1u);

  // Without the cut the next frame would land behind the torn bytes and be lost at the next open.
  ASSERT_EQ(wal->append(bytes_of("later")), 2u);
  auto frames = reopen_and_read();
  ASSERT_TRUE(frames.has_value());
  EXPECT_EQ(*frames, (Frames{{1, "kept"}, {2, "later"}}));
}

// A batch fails whole: after a torn write or a failed sync the recovery drops every frame of the
// batch, and the log goes on.
TEST_F(WalFailureTest, FailedBatchLeavesNoneOfItsFrames) {
  struct Case {
    const char* name;
    bool torn_write;
  };
  for (const Case c : {Case{"failed sync", false}, Case{"torn write", true}}) {
    SCOPED_TRACE(c.name);
    set_file_bytes({});
    *plan_ = FaultPlan{};
    auto wal = open_faulty(plan_);
    ASSERT_TRUE(wal.has_value());
    ASSERT_EQ(wal->append(bytes_of("kept")), 1u);
    const std::uint64_t kept_end = file_size();
    if (c.torn_write) {
      plan_->fail_append_at = plan_->appends + 1;
      plan_->partial_bytes = 30;  // the first frame whole and part of the second
    } else {
      plan_->fail_next_sync();
    }
    const std::vector<std::vector<std::byte>> owned = {bytes_of("one"), bytes_of("two"), bytes_of("three")};
    const std::vector<std::span<const std::byte>> batch(owned.begin(), owned.end());

    auto failed = wal->append_batch(batch);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, WalErrc::Io);
    EXPECT_FALSE(wal->is_failed());
    EXPECT_EQ(file_size(), kept_end);
    EXPECT_EQ(wal->last_lsn(), 1u);

    ASSERT_EQ(wal->append(bytes_of("later")), 2u);
    auto frames = reopen_and_read();
    ASSERT_TRUE(frames.has_value());
    EXPECT_EQ(*frames, (Frames{{1, "kept"}, {2, "later"}}));
  }
}

TEST_F(WalFailureTest, FailedRecoveryIsTriedAgainByTheNextCall) {
  auto wal = open_faulty(plan_);
  ASSERT_TRUE(wal.has_value());
  ASSERT_EQ(wal->append(bytes_of("kept")), 1u);
  plan_->fail_next_sync();
  plan_->fail_reopen_at = 1;

  auto failed = wal->append(bytes_of("unsure"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, WalErrc::Io);
  EXPECT_TRUE(wal->is_failed());
  EXPECT_EQ(wal->durable_lsn(), 1u);

  // The second attempt fails too and says so; the third succeeds.
  plan_->fail_reopen_at = 2;
  auto still = wal->append(bytes_of("refused"));
  ASSERT_FALSE(still.has_value());
  EXPECT_EQ(still.error().code, WalErrc::Failed);
  EXPECT_EQ(message(still.error()), "Log failed and could not be recovered: IO error: Input/output error");
  EXPECT_TRUE(wal->is_failed());

  ASSERT_EQ(wal->append(bytes_of("later")), 2u);
  EXPECT_FALSE(wal->is_failed());
  EXPECT_EQ(plan_->reopens, 3u);
  auto frames = reopen_and_read();
  ASSERT_TRUE(frames.has_value());
  EXPECT_EQ(*frames, (Frames{{1, "kept"}, {2, "later"}}));
}

TEST_F(WalFailureTest, FailureBeforeAnySuccessfulSyncCutsBackToTheOpenedLog) {
  write_frames({"old"});
  const std::uint64_t opened_end = file_size();
  auto wal = open_faulty(plan_);
  ASSERT_TRUE(wal.has_value());
  plan_->fail_next_sync();
  ASSERT_FALSE(wal->append(bytes_of("unsure")).has_value());
  EXPECT_FALSE(wal->is_failed());
  EXPECT_EQ(file_size(), opened_end);
  ASSERT_EQ(wal->append(bytes_of("new")), 2u);
  auto frames = reopen_and_read();
  ASSERT_TRUE(frames.has_value());
  EXPECT_EQ(*frames, (Frames{{1, "old"}, {2, "new"}}));
}

TEST_F(WalFailureTest, LogShorterThanItsSyncedFramesStaysFailed) {
  auto wal = open_faulty(plan_);
  ASSERT_TRUE(wal.has_value());
  ASSERT_EQ(wal->append(bytes_of("kept, and longer than the next frame")), 1u);
  truncate_file(0);  // something else shortened the file: a synced frame is gone
  plan_->fail_next_sync();
  auto failed = wal->append(bytes_of("x"));
  ASSERT_FALSE(failed.has_value());
  expect_failed_for_good(*wal, failed.error());
}

TEST_F(WalFailureTest, ReplaySyncsBeforeCountingFramesDurable) {
  auto wal = open_faulty(plan_, {SyncPolicy{SyncPolicy::EveryN{100}}});
  ASSERT_TRUE(wal.has_value());
  ASSERT_TRUE(wal->append(bytes_of("a")).has_value());
  ASSERT_TRUE(wal->append(bytes_of("b")).has_value());
  EXPECT_EQ(wal->durable_lsn(), 0u);

  const std::uint64_t syncs_before = plan_->syncs;
  EXPECT_EQ(replay_all(*wal), (Frames{{1, "a"}, {2, "b"}}));
  EXPECT_EQ(plan_->syncs, syncs_before + 1);
  EXPECT_EQ(wal->durable_lsn(), 2u);

  // Nothing new to sync: a second replay costs no fsync.
  EXPECT_EQ(replay_all(*wal).size(), 2u);
  EXPECT_EQ(plan_->syncs, syncs_before + 1);
}

TEST_F(WalFailureTest, FailureThatWouldDropAcknowledgedFramesStaysFailed) {
  // Under EveryN an append returns its lsn before the frame is synced; a recovery would drop it.
  auto wal = open_faulty(plan_, {SyncPolicy{SyncPolicy::EveryN{100}}});
  ASSERT_TRUE(wal.has_value());
  ASSERT_TRUE(wal->append(bytes_of("a")).has_value());
  plan_->fail_next_sync();

  auto r = wal->replay([](std::uint64_t, std::vector<std::byte>) -> std::expected<void, WalError> { return {}; });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, WalErrc::Io);
  EXPECT_EQ(wal->durable_lsn(), 0u);
  EXPECT_EQ(plan_->reopens, 0u);
  expect_failed_for_good(*wal, r.error());

  // A new log over the file keeps what reached it.
  wal = std::unexpected(r.error());
  auto frames = reopen_and_read();
  ASSERT_TRUE(frames.has_value());
  EXPECT_EQ(*frames, (Frames{{1, "a"}}));
}

TEST_F(WalFailureTest, FailedCutFailsTheLog) {
  write_frames({"kept"});
  truncate_file(file_size() - 1);
  plan_->fail_truncate_at = 1;
  auto wal = open_faulty(plan_);
  ASSERT_FALSE(wal.has_value());
  EXPECT_EQ(wal.error().code, WalErrc::Io);
}

TEST_F(WalFailureTest, OpenFailsWhenTheFileCannotBeOpened) {
  auto wal = Wal::open(dir_.path(), {});  // a directory
  ASSERT_FALSE(wal.has_value());
  EXPECT_EQ(wal.error().code, WalErrc::Io);
}

// Reading the log allocates each payload whole, and the judgement of a damaged end keeps 8 bytes
// for each header after it that could start a frame. In a child process whose address space
// leaves it less than either needs, the open fails Io (not enough memory) after an error line
// naming the file and the offset of the frame it was reading, and changes nothing: the process goes
// on. The child exits 0 when all of that held. With the memory it needs, the same log opens.
TEST_F(WalFailureTest, OpenThatRunsOutOfMemoryFailsNamingTheFile) {
  if (core::testing::kUnderSanitizer) {
    GTEST_SKIP() << "a sanitizer reserves more address space than the limit leaves";
  }
  constexpr std::uint64_t kHeadroom = std::uint64_t{16} << 20;
  constexpr std::uint64_t kBig = std::uint64_t{64} << 20;
  const std::string first = "first";
  const std::uint64_t second = WalFrame::kHeaderSize + first.size();  // where frame 2 starts
  struct Case {
    const char* name;
    bool torn;           // frame 2 runs past the end over look-alike headers; else it is whole
    const char* logged;  // the child's error line
    std::uint64_t kept;  // where the open with memory enough leaves the file's end
  };
  const Case cases[] = {
      // 4 Mi headers worth a check: 32 MiB of pending ends.
      {"the judgement of a torn frame over look-alike headers", true, "not enough memory to judge the log's end",
       second},
      {"a whole frame of 64 MiB", false, "not enough memory to read a log frame",
       second + WalFrame::kHeaderSize + kBig},
  };
  if (const auto role = core::testing::test_child_role()) {
    const Case& c = cases[std::stoul(*role)];
    const std::string log = role->substr(role->find(' ') + 1);
    const auto in_use = core::testing::address_space_in_use();
    const rlimit limit{in_use.value_or(0) + kHeadroom, RLIM_INFINITY};
    if (!in_use || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(2);
    core::testing::LogCapture logs;
    auto wal = Wal::open(log, {});
    if (wal) ::_exit(3);
    if (wal.error().code != WalErrc::Io || wal.error().io != std::errc::not_enough_memory) ::_exit(4);
    const auto logged = logs.with_message(c.logged);
    if (logged.size() != 1 || logged[0].fields.at("path") != log || logged[0].fields.at("offset") != second) {
      ::_exit(5);
    }
    ::_exit(0);
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    Bytes bytes;
    const auto put = [&bytes](const WalFrame& frame) {
      const FrameHeaderBytes header = encode_frame_header(frame);
      bytes.insert(bytes.end(), header.begin(), header.end());
    };
    const Bytes payload = bytes_of(first);
    put(WalFrame{1, frame_crc32(payload), static_cast<std::uint32_t>(payload.size())});
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    if (c.torn) {
      // Frame 2's header, whose length runs past the end, then look-alike headers of lsns it could
      // be followed by, each with a length that fits and a checksum that does not match.
      put(WalFrame{2, 0x12345678, 0xFFFFFF00u});
      const std::uint64_t end = bytes.size() + kBig;
      std::mt19937 rng(11);
      while (bytes.size() < end) {
        const std::uint64_t payload_start = bytes.size() + WalFrame::kHeaderSize;
        put(WalFrame{3 + bytes.size() % 1000, static_cast<std::uint32_t>(rng()),
                     static_cast<std::uint32_t>(end - payload_start - 1)});
      }
    } else {
      const Bytes big(kBig, std::byte{7});
      put(WalFrame{2, frame_crc32(big), static_cast<std::uint32_t>(big.size())});
      bytes.insert(bytes.end(), big.begin(), big.end());
    }
    set_file_bytes(bytes);

    const pid_t child = core::testing::spawn_test_child(std::to_string(i) + " " + path().string());
    ASSERT_GE(child, 0);
    const auto status = core::testing::wait_for_test_child(child, std::chrono::minutes(2));
    ASSERT_TRUE(status.has_value()) << "the child did not end";
    ASSERT_TRUE(WIFEXITED(*status)) << "the child ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(file_bytes(), bytes);
    // A torn frame 2 is cut; a whole one is kept.
    auto opened = open();
    ASSERT_TRUE(opened.has_value()) << message(opened.error());
    EXPECT_EQ(file_size(), c.kept);
  }
}

}  // namespace
}  // namespace storage::wal::testing
