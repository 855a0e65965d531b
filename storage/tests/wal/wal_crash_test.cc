#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/testing/log_capture.h"
#include "storage/wal/wal.h"
#include "wal/wal_fixture.h"

namespace storage::wal::testing {
namespace {

using core::testing::LogCapture;
using storage::testing::bytes_of;

// Three short frames; the crash cases damage them and reopen.
class WalCrashTest : public WalFixture {
 protected:
  void SetUp() override {
    ends_ = write_frames({"first", "second", "third"});
    original_ = file_bytes();
  }
  std::uint64_t end_of(int frame) const { return ends_.at(static_cast<std::size_t>(frame - 1)); }
  Frames first(std::size_t n) const {
    const Frames all = {{1, "first"}, {2, "second"}, {3, "third"}};
    return Frames(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
  }

  std::vector<std::uint64_t> ends_;
  std::vector<std::byte> original_;
};

TEST_F(WalCrashTest, CutAtEveryByteOfTheLastFrameKeepsTheCompleteFrames) {
  for (std::uint64_t length = end_of(2); length < end_of(3); ++length) {
    SCOPED_TRACE(length);
    set_file_bytes(original_);
    truncate_file(length);
    auto wal = open();
    ASSERT_TRUE(wal.has_value()) << message(wal.error());
    EXPECT_EQ(wal->last_lsn(), 2u);
    EXPECT_EQ(wal->durable_lsn(), 2u);
    EXPECT_EQ(file_size(), end_of(2));
    EXPECT_EQ(replay_all(*wal), first(2));
    // A later commit lands right after the intact frames and survives the next open.
    ASSERT_EQ(wal->append(bytes_of("later")), 3u);
    auto frames = reopen_and_read();
    ASSERT_TRUE(frames.has_value());
    Frames expected = first(2);
    expected.emplace_back(3, "later");
    EXPECT_EQ(*frames, expected);
  }
}

TEST_F(WalCrashTest, StrayBytesAfterTheLastFrameAreCut) {
  struct Case {
    const char* name;
    std::size_t extra;
  };
  constexpr Case cases[] = {{"one byte", 1}, {"partial lsn", 5}, {"partial header", 10}, {"header less one", 15}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = original_;
    bytes.insert(bytes.end(), c.extra, std::byte{0});
    set_file_bytes(bytes);
    auto frames = reopen_and_read();
    ASSERT_TRUE(frames.has_value());
    EXPECT_EQ(*frames, first(3));
    EXPECT_EQ(file_size(), end_of(3));
  }
}

TEST_F(WalCrashTest, ZerosAfterTheLastFrameAreCutInEitherMode) {
  // The file grew and nothing reached the disk there. Taken as frames (lsn 0, length 0, the
  // checksum of nothing), zeros would set the log back to lsn 0 and the next append would reuse 1.
  struct Case {
    const char* name;
    std::size_t zeros;
  };
  constexpr Case cases[] = {{"sixteen zero bytes", 16}, {"a zeroed page", 4096}, {"a zero frame and torn bytes", 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = original_;
    bytes.insert(bytes.end(), c.zeros, std::byte{0});
    set_file_bytes(bytes);
    for (bool truncate : {false, true}) {
      auto wal = open({.truncate_on_corruption = truncate});
      ASSERT_TRUE(wal.has_value()) << message(wal.error());
      EXPECT_EQ(wal->last_lsn(), 3u);
      EXPECT_EQ(wal->durable_lsn(), 3u);
      EXPECT_EQ(file_size(), end_of(3));
      EXPECT_EQ(replay_all(*wal), first(3));
    }
    auto wal = open();
    ASSERT_TRUE(wal.has_value());
    ASSERT_EQ(wal->append(bytes_of("fourth")), 4u);
  }

  // A log holding nothing but zeros is empty.
  set_file_bytes(std::vector<std::byte>(16, std::byte{0}));
  auto wal = open();
  ASSERT_TRUE(wal.has_value());
  EXPECT_EQ(wal->last_lsn(), 0u);
  EXPECT_EQ(file_size(), 0u);
  EXPECT_EQ(wal->append(bytes_of("x")), 1u);
}

TEST_F(WalCrashTest, FrameWhoseLsnDoesNotIncreaseInsideTheLogIsCorruption) {
  // Zeros between the second and third frames: the third frame shows the log went on after them.
  auto bytes = original_;
  bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(end_of(2)), 16, std::byte{0});
  set_file_bytes(bytes);

  LogCapture logs;
  auto strict = open();
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().code, WalErrc::CrcMismatch);
  EXPECT_EQ(file_bytes(), bytes);
  const auto logged = logs.with_message("log frame header is damaged");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].fields.at("lsn"), 0u);
  EXPECT_EQ(logged[0].fields.at("offset"), end_of(2));

  auto lenient = open({.truncate_on_corruption = true});
  ASSERT_TRUE(lenient.has_value());
  EXPECT_EQ(lenient->last_lsn(), 2u);
  EXPECT_EQ(file_size(), end_of(2));
  EXPECT_EQ(replay_all(*lenient), first(2));
}

TEST_F(WalCrashTest, ShortFileIsCutToNothing) {
  truncate_file(5);
  auto wal = open();
  ASSERT_TRUE(wal.has_value());
  EXPECT_EQ(wal->last_lsn(), 0u);
  EXPECT_EQ(file_size(), 0u);
  EXPECT_EQ(wal->append(bytes_of("x")), 1u);
}

TEST_F(WalCrashTest, TornLastFrameClaimingAlmostFourGibIsCutWithoutReadingIt) {
  // The reader must not allocate for the length.
  auto bytes = original_;
  for (std::size_t i = 0; i < 4; ++i) bytes[end_of(2) + 12 + i] = std::byte{0xFF};
  bytes.pop_back();
  set_file_bytes(bytes);
  auto frames = reopen_and_read();
  ASSERT_TRUE(frames.has_value());
  EXPECT_EQ(*frames, first(2));
  EXPECT_EQ(file_size(), end_of(2));
}

TEST_F(WalCrashTest, FlippedPayloadBitFailsStrictOpenAndIsCutWhenAllowed) {
  flip_byte(end_of(1) + 16 + 2);  // inside the second frame's payload
  const auto damaged = file_bytes();

  auto strict = open();
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().code, WalErrc::CrcMismatch);
  EXPECT_EQ(message(strict.error()), "Data integrity error (CRC mismatch)");
  EXPECT_EQ(file_bytes(), damaged);

  auto lenient = open({.truncate_on_corruption = true});
  ASSERT_TRUE(lenient.has_value());
  EXPECT_EQ(lenient->last_lsn(), 1u);
  EXPECT_EQ(file_size(), end_of(1));
  EXPECT_EQ(replay_all(*lenient), first(1));
}

// A whole frame whose payload changed after it was written (a flipped byte, a zeroed half) is no
// torn write, wherever it stands: the strict open fails, leaving the file as it is, after one
// error line naming the file, the frame's lsn and its offset. Cutting the file at that offset
// opens the log without that frame and every later one.
TEST_F(WalCrashTest, WholeFrameFailingItsChecksumFailsTheOpenNamingItsFileLsnAndOffset) {
  struct Case {
    const char* name;
    int frame;
    bool zero_second_half;  // otherwise one payload byte is flipped
  };
  constexpr Case cases[] = {
      {"flipped byte in the last frame", 3, false},
      {"zeroed second half of the last frame", 3, true},
      {"flipped byte in the middle frame", 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_file_bytes(original_);
    const std::uint64_t start = end_of(c.frame - 1);
    auto bytes = original_;
    const std::uint64_t payload = start + WalFrame::kHeaderSize;
    if (c.zero_second_half) {
      for (std::uint64_t at = payload + (end_of(c.frame) - payload) / 2; at < end_of(c.frame); ++at) bytes[at] = std::byte{0};
    } else {
      bytes[payload + 1] ^= std::byte{0x01};
    }
    set_file_bytes(bytes);

    LogCapture logs;
    auto strict = open();
    ASSERT_FALSE(strict.has_value());
    EXPECT_EQ(message(strict.error()), "Data integrity error (CRC mismatch)");
    EXPECT_EQ(file_bytes(), bytes);
    const auto logged = logs.with_message("log frame fails its checksum");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, core::log::Level::Error);
    EXPECT_EQ(logged[0].fields.at("path"), path().string());
    EXPECT_EQ(logged[0].fields.at("lsn"), static_cast<std::uint64_t>(c.frame));
    EXPECT_EQ(logged[0].fields.at("offset"), start);
    EXPECT_EQ(logged[0].fields.at("file_length"), original_.size());

    truncate_file(start);
    auto frames = reopen_and_read();
    ASSERT_TRUE(frames.has_value());
    EXPECT_EQ(*frames, first(static_cast<std::size_t>(c.frame - 1)));
  }
}

TEST_F(WalCrashTest, FlippingAnyByteOfTheMiddleFrameFailsStrictOpenAndCutsItWhenAllowed) {
  for (std::uint64_t offset = end_of(1); offset < end_of(2); ++offset) {
    SCOPED_TRACE(offset);
    set_file_bytes(original_);
    flip_byte(offset);
    const auto damaged = file_bytes();
    auto strict = reopen_and_read();
    ASSERT_FALSE(strict.has_value());
    EXPECT_EQ(strict.error().code, WalErrc::CrcMismatch);
    EXPECT_EQ(file_bytes(), damaged);
    auto lenient = reopen_and_read({.truncate_on_corruption = true});
    ASSERT_TRUE(lenient.has_value());
    EXPECT_EQ(*lenient, first(1));
    EXPECT_EQ(file_size(), end_of(1));
  }
}

}  // namespace
}  // namespace storage::wal::testing
