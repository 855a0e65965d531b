#include <cstdint>
#include <memory>

#include <gtest/gtest.h>

#include "storage/wal/wal.h"
#include "wal/wal_fixture.h"

namespace storage::wal::testing {
namespace {

using storage::testing::bytes_of;

// Write and sync failures put in the file's path; the log must stop trusting the file.
class WalFailureTest : public WalFixture {
 protected:
  std::shared_ptr<FaultPlan> plan_ = std::make_shared<FaultPlan>();
};

void expect_failed_with(Wal& wal, const WalError& first) {
  EXPECT_TRUE(wal.is_failed());
  const auto appended = wal.append(bytes_of("more"));
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(appended.error().code, WalErrc::Io);
  EXPECT_EQ(appended.error().io, first.io);
  const auto synced = wal.sync();
  ASSERT_FALSE(synced.has_value());
  EXPECT_EQ(synced.error().io, first.io);
  EXPECT_FALSE(wal.flush().has_value());
  EXPECT_FALSE(wal.truncate_to(0).has_value());
  EXPECT_FALSE(wal.replay([](std::uint64_t, std::vector<std::byte>) -> std::expected<void, WalError> {
                  return {};
                }).has_value());
}

TEST_F(WalFailureTest, FailedSyncFailsTheLogAndIsNeverRetried) {
  auto wal = open_faulty(plan_);
  ASSERT_TRUE(wal.has_value());
  ASSERT_EQ(wal->append(bytes_of("kept")), 1u);
  const std::uint64_t syncs_before = plan_->syncs;
  plan_->fail_sync_at = syncs_before + 1;

  auto failed = wal->append(bytes_of("unsure"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(message(failed.error()), "IO error: Input/output error");
  EXPECT_EQ(wal->last_lsn(), 2u);  // the lsn is used
  EXPECT_EQ(wal->durable_lsn(), 1u);

  expect_failed_with(*wal, failed.error());
  EXPECT_EQ(plan_->syncs, syncs_before + 1);  // no second fsync after the failed one
  EXPECT_EQ(wal->durable_lsn(), 1u);

  // A new log over the file keeps what reached it.
  wal = std::unexpected(failed.error());
  auto frames = reopen_and_read();
  ASSERT_TRUE(frames.has_value());
  EXPECT_EQ(frames->front(), (std::pair<std::uint64_t, std::string>{1, "kept"}));
}

TEST_F(WalFailureTest, TornWriteStopsLaterCommitsFromLandingBehindIt) {
  auto wal = open_faulty(plan_);
  ASSERT_TRUE(wal.has_value());
  ASSERT_EQ(wal->append(bytes_of("kept")), 1u);
  plan_->fail_append_at = plan_->appends + 1;
  plan_->partial_bytes = 10;  // part of the next frame's header reaches the file

  auto failed = wal->append(bytes_of("torn"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, WalErrc::Io);
  expect_failed_with(*wal, failed.error());
  EXPECT_EQ(wal->durable_lsn(), 1u);

  // The next open cuts the torn frame; commits after it are readable again.
  wal = std::unexpected(failed.error());
  auto reopened = open();
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(reopened->last_lsn(), 1u);
  ASSERT_EQ(reopened->append(bytes_of("later")), 2u);
  auto frames = reopen_and_read();
  ASSERT_TRUE(frames.has_value());
  EXPECT_EQ(*frames, (Frames{{1, "kept"}, {2, "later"}}));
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

TEST_F(WalFailureTest, ReplayWhoseSyncFailsLeavesDurableLsnAlone) {
  auto wal = open_faulty(plan_, {SyncPolicy{SyncPolicy::EveryN{100}}});
  ASSERT_TRUE(wal.has_value());
  ASSERT_TRUE(wal->append(bytes_of("a")).has_value());
  plan_->fail_sync_at = plan_->syncs + 1;

  auto r = wal->replay([](std::uint64_t, std::vector<std::byte>) -> std::expected<void, WalError> { return {}; });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, WalErrc::Io);
  EXPECT_EQ(wal->durable_lsn(), 0u);
  expect_failed_with(*wal, r.error());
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

}  // namespace
}  // namespace storage::wal::testing
