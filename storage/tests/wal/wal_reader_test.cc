#include "storage/wal/wal_reader.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wal/wal_fixture.h"

namespace storage::wal::testing {
namespace {

using storage::testing::bytes_of;

class WalReaderTest : public WalFixture {
 protected:
  // Reads up to `last_lsn` with a fresh reader; the frames read, or the error.
  std::expected<Frames, WalError> read_up_to(std::uint64_t last_lsn, bool truncate_on_corruption = false) {
    Frames frames;
    auto last = read_log_up_to(path(), last_lsn, {.truncate_on_corruption = truncate_on_corruption}, cipher_,
                               [&](std::uint64_t lsn, std::vector<std::byte> plain) -> std::expected<void, WalError> {
                                 frames.emplace_back(lsn, std::string(reinterpret_cast<const char*>(plain.data()),
                                                                      plain.size()));
                                 return {};
                               });
    if (!last) return std::unexpected(last.error());
    EXPECT_EQ(*last, frames.empty() ? 0 : frames.back().first);
    return frames;
  }

  PassThroughCipher cipher_;
};

// The reader stops at the asked frame and leaves the open log, its counters and the file as they
// were; what the owner has appended but not synced is neither seen nor written out.
TEST_F(WalReaderTest, ReadsUpToTheAskedFrameWithoutTouchingTheOpenLog) {
  auto wal = open({SyncPolicy{SyncPolicy::EveryN{100}}});
  ASSERT_TRUE(wal.has_value());
  for (const char* p : {"one", "two", "three"}) ASSERT_TRUE(wal->append(bytes_of(p)).has_value());
  ASSERT_TRUE(wal->sync().has_value());
  ASSERT_TRUE(wal->append(bytes_of("buffered")).has_value());
  const std::uint64_t size = file_size();

  const Frames all = {{1, "one"}, {2, "two"}, {3, "three"}};
  for (std::uint64_t n = 0; n <= 3; ++n) {
    SCOPED_TRACE(n);
    auto frames = read_up_to(n);
    ASSERT_TRUE(frames.has_value());
    EXPECT_EQ(*frames, Frames(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n)));
  }
  auto past_end = read_up_to(9);
  ASSERT_TRUE(past_end.has_value());
  EXPECT_EQ(*past_end, all);

  EXPECT_EQ(wal->last_lsn(), 4u);
  EXPECT_EQ(wal->durable_lsn(), 3u);
  EXPECT_EQ(file_size(), size);
  // The open log goes on as if nothing had read it.
  ASSERT_TRUE(wal->sync().has_value());
  EXPECT_EQ(wal->durable_lsn(), 4u);
  EXPECT_EQ(replay_all(*wal).back(), (std::pair<std::uint64_t, std::string>{4, "buffered"}));
}

// Damage after the asked frame is never reached; damage before it ends the read (torn tail, or a
// bad checksum when allowed) without cutting the file, or fails it.
TEST_F(WalReaderTest, DamageIsReportedButNeverCut) {
  const auto ends = write_frames({"one", "two", "three"});
  const auto original = file_bytes();

  truncate_file(ends[2] - 1);
  auto torn = read_up_to(3);
  ASSERT_TRUE(torn.has_value());
  EXPECT_EQ(torn->size(), 2u);
  EXPECT_EQ(file_size(), ends[2] - 1);

  set_file_bytes(original);
  flip_byte(ends[1] - 1);  // the last payload byte of frame 2
  auto up_to_one = read_up_to(1);
  ASSERT_TRUE(up_to_one.has_value());
  EXPECT_EQ(up_to_one->size(), 1u);
  auto strict = read_up_to(3);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().code, WalErrc::CrcMismatch);
  auto lenient = read_up_to(3, true);
  ASSERT_TRUE(lenient.has_value());
  EXPECT_EQ(lenient->size(), 1u);
  EXPECT_EQ(file_size(), original.size());
}

TEST_F(WalReaderTest, MissingFileIsAnIoError) {
  auto frames = read_up_to(1);
  ASSERT_FALSE(frames.has_value());
  EXPECT_EQ(frames.error().code, WalErrc::Io);
  EXPECT_FALSE(std::filesystem::exists(path()));
}

}  // namespace
}  // namespace storage::wal::testing
