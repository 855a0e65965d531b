/*
 * Exercises the write-ahead log end to end: frame header and checksum encoding, error texts,
 * option normalization, opening, appending under each sync policy, batching, replay, truncation
 * and an at-rest cipher. Tests on WalFixture get a fresh temporary directory and build the log
 * either through the fixture's helpers or through a Wal held directly. They then check the raw
 * file bytes, the last_lsn and durable_lsn counters, or what replay hands back. Some tests wrap
 * the file in FaultyWalFile with a shared FaultPlan, whose appends and syncs counters show how
 * many writes and syncs reached the file.
 */
#include "storage/wal/wal.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/io/posix.h"
#include "core/testing/log_capture.h"
#include "wal/wal_fixture.h"

namespace storage::wal::testing {
namespace {

using storage::testing::bytes_of;

class WalTest : public WalFixture {};

TEST(WalFrameTest, HeaderIsBigEndianAndChecksumIsIeeeCrc32) {
  // An empty input checksums to 0, so a zero-length payload still gets a defined stamp.
  EXPECT_EQ(frame_crc32(bytes_of("abc")), 0x352441C2u);
  EXPECT_EQ(frame_crc32(bytes_of("123456789")), 0xCBF43926u);
  EXPECT_EQ(frame_crc32({}), 0u);

  // The fields go lsn, crc32, length, and the expected bytes below show each written big-endian: 8
  // lsn bytes, then 4 checksum bytes, then 4 length bytes, for a 16-byte header.
  const WalFrame frame{0x0102030405060708ull, 0x352441C2u, 0xA0B0C0D0u};
  const FrameHeaderBytes bytes = encode_frame_header(frame);
  constexpr std::array<std::uint8_t, 16> expected = {1, 2, 3, 4, 5, 6, 7, 8, 0x35, 0x24, 0x41, 0xC2,
                                                     0xA0, 0xB0, 0xC0, 0xD0};
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(std::to_integer<int>(bytes[i]), expected[i]) << i;
  // Decoding must give back the same frame, so encode and decode agree on field order and width.
  EXPECT_EQ(decode_frame_header(bytes), frame);
}

TEST(WalErrorTest, MessagesAreFixedTextsWithTheWrappedText) {
  // An IO error's text is the fixed prefix followed by the std::error_code's own message.
  EXPECT_EQ(message(WalError::from_io(std::make_error_code(std::errc::no_space_on_device))),
            "IO error: No space left on device");
  EXPECT_EQ(message(WalError{WalErrc::CrcMismatch, {}, {}}), "Data integrity error (CRC mismatch)");
  EXPECT_EQ(message(WalError{WalErrc::CorruptEntry, {}, {}}), "Corrupt entry");
  // A wrapped KMS error keeps the KMS message after the at-rest prefix, including its detail text.
  EXPECT_EQ(message(WalError::from_kms(KmsError{KmsErrc::DecryptionFailed, "bad tag"})),
            "At-rest encryption error: decryption failure: bad tag");
  EXPECT_EQ(message(KmsError{KmsErrc::KeyNotFound, "k1"}), "kms key not found: k1");
  EXPECT_EQ(message(KmsError{KmsErrc::EmptyKeyId, {}}), "kms key must not be empty");
  EXPECT_EQ(message(KmsError{KmsErrc::EncryptionFailed, "x"}), "encryption failure: x");
}

TEST(WalOptionsTest, NormalizeMendsOnlyDegenerateRules) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    SyncPolicy in;
    SyncPolicy out;
    std::uint64_t max_first_lsn_in = 1;
    std::uint64_t max_first_lsn_out = 1;
  };
  // Only three inputs change: a zero Interval becomes Always, EveryN{0} becomes EveryN{1}, and a
  // max-first-lsn of 0 becomes 1. The middle flag is true on both sides, so only policy and
  // first-lsn bound are compared.
  const Case cases[] = {
      {"always", {SyncPolicy::Always{}}, {SyncPolicy::Always{}}},
      {"zero interval", {SyncPolicy::Interval{0ns}}, {SyncPolicy::Always{}}},
      {"interval", {SyncPolicy::Interval{5ms}}, {SyncPolicy::Interval{5ms}}},
      {"every 0", {SyncPolicy::EveryN{0}}, {SyncPolicy::EveryN{1}}},
      {"every 3", {SyncPolicy::EveryN{3}}, {SyncPolicy::EveryN{3}}},
      {"first lsn up to 0", {SyncPolicy::Always{}}, {SyncPolicy::Always{}}, 0, 1},
      {"first lsn up to 7", {SyncPolicy::Always{}}, {SyncPolicy::Always{}}, 7, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WalOptions in{c.in, true, c.max_first_lsn_in};
    EXPECT_EQ(in.normalize(), (WalOptions{c.out, true, c.max_first_lsn_out}));
  }
}

TEST_F(WalTest, MissingFileOpensEmptyInNewDirectoryAndFirstFrameIsExact) {
  const auto nested = dir_.path() / "a" / "b" / "graph.wal";
  // The parent directories "a/b" do not exist yet, so a successful open shows it creates them.
  auto wal = Wal::open(nested, {});
  ASSERT_TRUE(wal.has_value()) << message(wal.error());
  EXPECT_EQ(wal->last_lsn(), 0u);
  EXPECT_EQ(wal->durable_lsn(), 0u);
  ASSERT_EQ(wal->append(bytes_of("abc")), 1u);
  // With default options durable_lsn follows the append at once, so the default policy syncs every
  // append.
  EXPECT_EQ(wal->durable_lsn(), 1u);

  const auto bytes = storage::testing::read_file(nested);
  // 19 bytes is the 16-byte header plus 3 payload bytes: lsn 1, the checksum of "abc" (the same
  // value as at the top of the file), length 3, then the plain payload.
  constexpr std::array<std::uint8_t, 19> expected = {0, 0, 0, 0, 0, 0, 0, 1, 0x35, 0x24,
                                                     0x41, 0xC2, 0, 0, 0, 3, 'a', 'b', 'c'};
  ASSERT_EQ(bytes.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(std::to_integer<int>(bytes[i]), expected[i]) << i;
}

TEST_F(WalTest, ReopenReplaysFramesInOrderAndContinuesTheLsn) {
  // The empty payload still takes lsn 2 and reads back as an empty string, so zero-length frames
  // are kept, not skipped.
  write_frames({"one", "", "three"});
  auto wal = open();
  ASSERT_TRUE(wal.has_value());
  EXPECT_EQ(wal->last_lsn(), 3u);
  EXPECT_EQ(wal->durable_lsn(), 3u);
  EXPECT_EQ(replay_all(*wal), (Frames{{1, "one"}, {2, ""}, {3, "three"}}));
  // The next append continues from the replayed last lsn rather than restarting at 1.
  EXPECT_EQ(wal->append(bytes_of("four")), 4u);
}

TEST_F(WalTest, LogWhoseFirstLsnIsNotOneIsDamage) {
  // Frames with lsns 7 and 8, built by hand: a log's first append takes lsn 1.
  std::vector<std::byte> bytes;
  for (std::uint64_t lsn : {7u, 8u}) {
    // Each frame has a correct checksum and length, so the only thing wrong with the file is where
    // its lsns start.
    const auto header = encode_frame_header(WalFrame{lsn, frame_crc32(bytes_of("x")), 1});
    bytes.insert(bytes.end(), header.begin(), header.end());
    bytes.push_back(std::byte{'x'});
  }
  set_file_bytes(bytes);
  auto wal = open();
  ASSERT_FALSE(wal.has_value());
  // The open fails with CrcMismatch, and the check after it shows the file is not cut back.
  EXPECT_EQ(wal.error().code, WalErrc::CrcMismatch);
  EXPECT_EQ(file_bytes(), bytes);
}

TEST_F(WalTest, FifoOrDirectoryInPlaceOfTheLogFailsTheOpenNamingIt) {
  struct Case {
    const char* name;
    bool fifo;  // else a directory
    std::error_code error;
  };
  const Case cases[] = {{"a FIFO", true, std::make_error_code(core::io::kNotRegularFile)},
                        {"a directory", false, std::make_error_code(std::errc::is_a_directory)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's FIFO or directory so that mkfifo or create_directory can make the
    // new node.
    std::filesystem::remove_all(path());
    ASSERT_TRUE(c.fifo ? ::mkfifo(path().c_str(), 0644) == 0 : std::filesystem::create_directory(path()));
    core::testing::LogCapture logs;
    auto wal = open();
    ASSERT_FALSE(wal.has_value());
    EXPECT_EQ(wal.error().code, WalErrc::Io);
    EXPECT_EQ(wal.error().io, c.error);
    // The failure is also logged exactly once, with the offending path in the "path" field.
    const auto logged = logs.with_message("cannot open log file");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].fields.at("path"), path().string());
  }
}

// With EveryN{3}, appends 1 and 2 stay unsynced, the third syncs through lsn 3, and the fourth
// stays buffered until flush.
TEST_F(WalTest, EveryNSyncsOnTheNthAppend) {
  auto wal = open({SyncPolicy{SyncPolicy::EveryN{3}}});
  ASSERT_TRUE(wal.has_value());
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(wal->append(bytes_of("x")).has_value());
    EXPECT_EQ(wal->durable_lsn(), 0u);
  }
  ASSERT_TRUE(wal->append(bytes_of("x")).has_value());
  EXPECT_EQ(wal->durable_lsn(), 3u);
  ASSERT_TRUE(wal->append(bytes_of("x")).has_value());
  EXPECT_EQ(wal->durable_lsn(), 3u);
  EXPECT_EQ(wal->last_lsn(), 4u);
  ASSERT_TRUE(wal->flush().has_value());
  EXPECT_EQ(wal->durable_lsn(), 4u);
}

// A batch is the frames one append each would write, with the same lsns and bytes, in one write
// and one sync; the sync policy counts each of its frames.
TEST_F(WalTest, BatchWritesTheFramesOfSingleAppendsAtOnce) {
  // The middle payload is twice the write buffer's size, so the batch must also carry a frame
  // larger than the buffer.
  const std::vector<std::string> payloads = {"first", std::string(2 * Wal::kWriteBufferSize, 'b'), "third"};
  std::vector<std::vector<std::byte>> owned;
  for (const auto& p : payloads) owned.push_back(bytes_of(p));
  const std::vector<std::span<const std::byte>> batch(owned.begin(), owned.end());
  // The reference file is a "zero" frame followed by the three payloads appended one at a time,
  // each write_frames call reopening the log.
  write_frames({"zero"});
  write_frames(payloads);
  const auto singly = file_bytes();
  set_file_bytes({});

  auto plan = std::make_shared<FaultPlan>();
  {
    // The same leading frame makes the batch's lsns run 2 to 4, matching the reference file.
    write_frames({"zero"});
    auto wal = open_faulty(plan);
    ASSERT_TRUE(wal.has_value());
    // Counters are read after open, so only the batch's own write and sync are counted.
    const std::uint64_t writes = plan->appends;
    const std::uint64_t syncs = plan->syncs;
    EXPECT_EQ(wal->append_batch(batch), 4u);
    EXPECT_EQ(plan->appends - writes, 1u);
    EXPECT_EQ(plan->syncs - syncs, 1u);
    EXPECT_EQ(wal->durable_lsn(), 4u);
    // An empty batch writes nothing and returns the current last lsn, 4.
    EXPECT_EQ(wal->append_batch({}), 4u);
    EXPECT_EQ(plan->appends - writes, 1u);
  }
  EXPECT_EQ(file_bytes(), singly);

  // Under EveryN{4} the batch's three frames and one append make the fourth.
  set_file_bytes({});
  auto wal = open({SyncPolicy{SyncPolicy::EveryN{4}}});
  ASSERT_TRUE(wal.has_value());
  ASSERT_EQ(wal->append_batch(batch), 3u);
  // Three frames count toward EveryN{4} but do not reach it, so nothing is durable yet.
  EXPECT_EQ(wal->durable_lsn(), 0u);
  ASSERT_EQ(wal->append(bytes_of("x")), 4u);
  EXPECT_EQ(wal->durable_lsn(), 4u);
}

TEST_F(WalTest, LongIntervalLeavesFramesBufferedUntilSync) {
  using namespace std::chrono_literals;
  auto wal = open({SyncPolicy{SyncPolicy::Interval{1h}}});
  ASSERT_TRUE(wal.has_value());
  ASSERT_EQ(wal->append(bytes_of("abc")), 1u);
  EXPECT_EQ(wal->durable_lsn(), 0u);
  // A file size of 0 shows the frame sits only in the write buffer. After sync it is 19 bytes: one
  // header plus "abc".
  EXPECT_EQ(file_size(), 0u);  // still in the write buffer
  ASSERT_TRUE(wal->sync().has_value());
  EXPECT_EQ(wal->durable_lsn(), 1u);
  EXPECT_EQ(file_size(), 19u);
}

TEST_F(WalTest, ElapsedIntervalSyncsOnAppend) {
  using namespace std::chrono_literals;
  // A 1ns interval has always elapsed by the time append checks it, so this append syncs.
  auto wal = open({SyncPolicy{SyncPolicy::Interval{1ns}}});
  ASSERT_TRUE(wal.has_value());
  ASSERT_EQ(wal->append(bytes_of("abc")), 1u);
  EXPECT_EQ(wal->durable_lsn(), 1u);
}

TEST_F(WalTest, LargeFramesBypassTheBufferAndReadBackWhole) {
  // Three buffers plus 5 bytes, with distinct first and last bytes, so a frame cut or shifted at
  // either end would not match on read-back.
  std::string big(3 * Wal::kWriteBufferSize + 5, 'q');
  big[0] = 'a';
  big.back() = 'z';
  write_frames({"small", big, "after"});
  auto frames = reopen_and_read();
  ASSERT_TRUE(frames.has_value());
  EXPECT_EQ(*frames, (Frames{{1, "small"}, {2, big}, {3, "after"}}));
}

TEST_F(WalTest, ConsumerErrorEndsReplayAndLeavesFileAndCountersAlone) {
  write_frames({"a", "b", "c"});
  const auto before = file_bytes();
  auto wal = open();
  ASSERT_TRUE(wal.has_value());
  int seen = 0;
  auto r = wal->replay([&](std::uint64_t lsn, std::vector<std::byte>) -> std::expected<void, WalError> {
    ++seen;
    if (lsn == 2) return std::unexpected(WalError{WalErrc::CorruptEntry, {}, {}});
    return {};
  });
  // The consumer's error comes back unchanged after exactly two calls, and it neither marks the
  // log failed nor alters its counters or file.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, WalErrc::CorruptEntry);
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(wal->last_lsn(), 3u);
  EXPECT_FALSE(wal->is_failed());
  EXPECT_EQ(file_bytes(), before);
}

TEST_F(WalTest, TruncateToOnlyShortens) {
  const auto ends = write_frames({"a", "b"});
  auto wal = open();
  ASSERT_TRUE(wal.has_value());
  // A length past the end leaves the file at its size; a shorter one cuts it, here back to the end
  // of frame 1.
  ASSERT_TRUE(wal->truncate_to(1000).has_value());
  EXPECT_EQ(file_size(), ends[1]);
  ASSERT_TRUE(wal->truncate_to(ends[0]).has_value());
  EXPECT_EQ(file_size(), ends[0]);
}

// Marks every payload so that a test can tell the cipher ran in both directions.
class XorCipher final : public AtRestCipher {
 public:
  explicit XorCipher(bool fail_decrypt = false) : fail_decrypt_(fail_decrypt) {}
  // XOR with one fixed byte is its own inverse, so decrypt reuses encrypt and the stored length
  // equals the payload length.
  std::expected<std::vector<std::byte>, KmsError> encrypt(std::span<const std::byte> in) const override {
    std::vector<std::byte> out(in.begin(), in.end());
    for (auto& b : out) b ^= std::byte{0x5A};
    return out;
  }
  std::expected<std::vector<std::byte>, KmsError> decrypt(std::span<const std::byte> in) const override {
    if (fail_decrypt_) return std::unexpected(KmsError{KmsErrc::DecryptionFailed, "no key"});
    return encrypt(in);
  }
  std::uint64_t status() const noexcept override { return 1; }

 private:
  // When set, every decrypt fails with DecryptionFailed and the text "no key".
  bool fail_decrypt_;
};

TEST_F(WalTest, CipherTransformsStoredBytesAndChecksumCoversThem) {
  {
    auto wal = Wal::open_with_cipher(path(), {}, std::make_shared<XorCipher>());
    ASSERT_TRUE(wal.has_value());
    ASSERT_TRUE(wal->append(bytes_of("abc")).has_value());
  }
  const auto bytes = file_bytes();
  ASSERT_EQ(bytes.size(), 19u);
  // The payload starts right after the 16-byte header and is stored XORed, not as plaintext.
  EXPECT_EQ(bytes[16], std::byte{'a' ^ 0x5A});
  const std::vector<std::byte> stored(bytes.begin() + 16, bytes.end());
  const auto header = decode_frame_header(std::span<const std::byte, 16>(bytes.data(), 16));
  // The stored checksum is taken over the cipher's output, not the plaintext.
  EXPECT_EQ(header.crc32, frame_crc32(stored));

  auto wal = Wal::open_with_cipher(path(), {}, std::make_shared<XorCipher>());
  ASSERT_TRUE(wal.has_value());
  EXPECT_EQ(replay_all(*wal), (Frames{{1, "abc"}}));

  // Open decrypts the frames already on disk, so a cipher that cannot decrypt fails the open
  // itself. The file is left byte for byte as it was.
  auto refused = Wal::open_with_cipher(path(), {}, std::make_shared<XorCipher>(true));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(message(refused.error()), "At-rest encryption error: decryption failure: no key");
  EXPECT_EQ(file_bytes(), bytes);
}

// A frame's stamp is the checksum the frame stores, over the cipher's output: the one
// append_stamped returns and the one an open's scan hands out, not a checksum of the plaintext.
TEST_F(WalTest, StampsAreTheChecksumsTheFramesStore) {
  const auto cipher = std::make_shared<XorCipher>();
  std::vector<FrameStamp> appended;
  {
    auto wal = Wal::open_with_cipher(path(), {}, cipher);
    ASSERT_TRUE(wal.has_value());
    for (const char* text : {"abc", "defgh"}) {
      auto stamp = wal->append_stamped(bytes_of(text));
      ASSERT_TRUE(stamp.has_value());
      appended.push_back(*stamp);
    }
  }
  const auto bytes = file_bytes();
  // Two headers plus 3 and 5 stored bytes, since the XOR cipher keeps each payload's length.
  ASSERT_EQ(bytes.size(), 2 * WalFrame::kHeaderSize + 8);
  const auto first = decode_frame_header(std::span<const std::byte, 16>(bytes.data(), 16));
  // The second frame starts after the first's header and its 3 stored bytes.
  const auto second = decode_frame_header(std::span<const std::byte, 16>(bytes.data() + WalFrame::kHeaderSize + 3, 16));
  EXPECT_EQ(appended, (std::vector<FrameStamp>{{1, first.crc32}, {2, second.crc32}}));
  // A stamp computed over the plaintext differs, because the stored bytes differ from the
  // plaintext.
  EXPECT_NE(appended[0], plaintext_stamp(1, bytes_of("abc")));

  std::vector<FrameStamp> scanned;
  std::vector<std::uint64_t> offsets;
  // open_replaying hands each existing frame's stamp and file offset to the callback while the
  // open scans the file.
  auto wal = Wal::open_replaying(path(), {}, cipher, open_wal_file,
                                 [&](const FrameAt& frame, std::vector<std::byte>) -> std::expected<void, WalError> {
                                   scanned.push_back(frame.stamp);
                                   offsets.push_back(frame.offset);
                                   return {};
                                 });
  ASSERT_TRUE(wal.has_value());
  EXPECT_EQ(scanned, appended);
  // The second frame starts at 16 + 3 = 19, right after the first frame's header and its 3 stored
  // bytes.
  EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, WalFrame::kHeaderSize + 3}));
}

}  // namespace
}  // namespace storage::wal::testing
