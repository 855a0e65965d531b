// Damage to a log's frames in place, the file's length kept: a start cuts only what a crash can
// leave at the end of the log, and fails on anything else with the file unchanged, naming the
// offset at which a cut keeps every frame before it.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/testing/log_capture.h"
#include "storage/wal/wal.h"
#include "wal/wal_fixture.h"

namespace storage::wal::testing {
namespace {

using core::testing::LogCapture;
using Bytes = std::vector<std::byte>;

constexpr const char* kChecksumFails = "log frame fails its checksum";
constexpr const char* kHeaderDamaged = "log frame header is damaged";
constexpr const char* kNotCut = "log not cut: it would end before its snapshot's position";
constexpr const char* kFirstInDoubt = "log's first frame carries an lsn that the frames after it do not follow";
constexpr const char* kMissingSnapshot = "log begins after frames that no snapshot file holds";

class WalDamageTest : public WalFixture {
 protected:
  // Writes `payloads` as frames 1, 2, ...; keeps the file and each frame's start.
  void write_log(const std::vector<std::string>& payloads) {
    payloads_ = payloads;
    starts_ = {0};
    for (const std::uint64_t end : write_frames(payloads)) starts_.push_back(end);
    original_ = file_bytes();
  }
  std::uint64_t start_of(std::size_t frame) const { return starts_.at(frame - 1); }
  std::size_t frame_count() const { return payloads_.size(); }
  // Frames 1 to n as written.
  Frames first(std::size_t n) const {
    Frames out;
    for (std::size_t i = 0; i < n; ++i) out.emplace_back(i + 1, payloads_[i]);
    return out;
  }
  // The frame holding the byte at `offset`.
  std::size_t frame_at(std::uint64_t offset) const {
    return static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), offset) - starts_.begin());
  }

  std::vector<std::string> payloads_;
  std::vector<std::uint64_t> starts_;  // frame n starts at starts_[n - 1]; the last entry is the file's end
  Bytes original_;
};

// Sets the big-endian field of `size` bytes at `at` to `change` of its value.
void change_field(Bytes& bytes, std::uint64_t at, std::size_t size, std::uint64_t (*change)(std::uint64_t)) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value = (value << 8) | std::to_integer<std::uint64_t>(bytes[at + i]);
  value = change(value);
  for (std::size_t i = size; i-- > 0; value >>= 8) bytes[at + i] = static_cast<std::byte>(value & 0xFF);
}

void fill_bytes(Bytes& bytes, std::uint64_t from, std::uint64_t count, std::byte value) {
  const std::uint64_t to = std::min<std::uint64_t>(bytes.size(), from + count);
  std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to), value);
}

// Each change to frame `frame` (a middle one and the last), then an open. Damage fails the open
// with the file unchanged and an error line naming the frame's offset; cutting the file there, the
// next open keeps every frame before it. What a crash leaves is cut at the frame's start.
TEST_F(WalDamageTest, ChangeToAFrameFailsTheOpenUnlessACrashCanLeaveIt) {
  std::vector<std::string> payloads;
  for (int n = 1; n <= 10; ++n) payloads.push_back("frame " + std::to_string(n) + ": " + std::string(150 + 13 * n, 'a' + n));
  write_log(payloads);
  // A change to the frame at [start, end) of the file's bytes.
  using Change = std::function<void(Bytes&, std::uint64_t start, std::uint64_t end)>;
  const auto zeros = [](std::uint64_t count) -> Change {
    return [count](Bytes& b, std::uint64_t start, std::uint64_t) { fill_bytes(b, start, count, std::byte{0}); };
  };
  const auto field = [](std::size_t at, std::size_t size, std::uint64_t (*change)(std::uint64_t)) -> Change {
    return [=](Bytes& b, std::uint64_t start, std::uint64_t) { change_field(b, start + at, size, change); };
  };
  const auto cut_to = [](std::uint64_t length) -> Change {
    return [length](Bytes& b, std::uint64_t start, std::uint64_t) { b.resize(start + length); };
  };
  constexpr std::size_t kLsn = WalFrame::kLsnOffset, kCrc = WalFrame::kCrcOffset, kLen = WalFrame::kLenOffset;
  struct Case {
    const char* name;
    std::vector<std::size_t> frames;
    Change change;
    const char* logged;  // the error line of an open that fails; null when the frame is cut
    WalOptions options{};
  };
  // The options of both logs of the program, whose payloads are never empty.
  const WalOptions no_empty_frames{.empty_frames = EmptyFrames::Damaged};
  const std::vector<Case> cases = {
      {"header zeroed", {5, 10}, zeros(WalFrame::kHeaderSize), kHeaderDamaged},
      {"512 bytes zeroed from its start", {5}, zeros(512), kHeaderDamaged},
      {"length bit 16 set", {5, 10}, field(kLen, 4, [](std::uint64_t v) { return v | 0x10000; }), kHeaderDamaged},
      {"length plus 256", {10}, field(kLen, 4, [](std::uint64_t v) { return v + 256; }), kHeaderDamaged},
      {"length plus 256 within the file", {5}, field(kLen, 4, [](std::uint64_t v) { return v + 256; }), kChecksumFails},
      {"lsn top bit set", {5, 10}, field(kLsn, 8, [](std::uint64_t v) { return v | (std::uint64_t{1} << 63); }), kHeaderDamaged},
      {"lsn minus two", {5, 10}, field(kLsn, 8, [](std::uint64_t v) { return v - 2; }), kHeaderDamaged},
      {"lsn minus one", {5, 10}, field(kLsn, 8, [](std::uint64_t v) { return v - 1; }), kHeaderDamaged},
      {"checksum bit flipped", {5, 10}, field(kCrc, 4, [](std::uint64_t v) { return v ^ 0x400; }), kChecksumFails},
      // Read as an empty frame, the payload after it would be taken for the next header.
      {"checksum and length zeroed, empty frames refused",
       {5, 10},
       field(kCrc, 8, [](std::uint64_t) { return std::uint64_t{0}; }),
       kHeaderDamaged,
       no_empty_frames},
      {"512 bytes zeroed from its checksum, empty frames refused", {5, 10},
       [](Bytes& b, std::uint64_t start, std::uint64_t) { fill_bytes(b, start + kCrc, 512, std::byte{0}); },
       kHeaderDamaged, no_empty_frames},
      // What a crash can leave.
      {"zeroed from its start to the end", {10}, zeros(std::uint64_t{1} << 20), nullptr},
      {"torn: the file ends inside its payload", {10}, cut_to(WalFrame::kHeaderSize + 20), nullptr},
      {"partial header", {10}, cut_to(11), nullptr},
      {"zeros after it",
       {10},
       [](Bytes& b, std::uint64_t, std::uint64_t end) { b.insert(b.begin() + static_cast<std::ptrdiff_t>(end), 4096, std::byte{0}); },
       nullptr},
  };
  for (const Case& c : cases) {
    for (const std::size_t frame : c.frames) {
      SCOPED_TRACE(std::string(c.name) + " in frame " + std::to_string(frame));
      Bytes bytes = original_;
      const std::uint64_t start = start_of(frame);
      c.change(bytes, start, starts_.at(frame));
      set_file_bytes(bytes);
      if (c.logged == nullptr) {
        // "zeros after it" keeps the frame itself.
        const std::size_t kept = bytes.size() > original_.size() ? frame : frame - 1;
        auto frames = reopen_and_read(c.options);
        ASSERT_TRUE(frames.has_value()) << message(frames.error());
        EXPECT_EQ(*frames, first(kept));
        EXPECT_EQ(file_size(), starts_.at(kept));
        continue;
      }
      LogCapture logs;
      auto failed = open(c.options);
      ASSERT_FALSE(failed.has_value());
      EXPECT_EQ(failed.error().code, WalErrc::CrcMismatch);
      EXPECT_EQ(file_bytes(), bytes);
      const auto logged = logs.with_message(c.logged);
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_EQ(logged[0].level, core::log::Level::Error);
      EXPECT_EQ(logged[0].fields.at("path"), path().string());
      EXPECT_EQ(logged[0].fields.at("offset"), start);
      EXPECT_EQ(logged[0].fields.at("last_intact_lsn"), frame - 1);

      truncate_file(logged[0].fields.at("offset").get<std::uint64_t>());
      auto frames = reopen_and_read(c.options);
      ASSERT_TRUE(frames.has_value()) << message(frames.error());
      EXPECT_EQ(*frames, first(frame - 1));
    }
  }
}

// The first frame of a log may carry any lsn from 1 to max_first_lsn (a snapshot holds the frames
// before it), and every later frame the lsn after the one before it. A log whose first lsn is above
// the allowance (or 0) fails the open at offset 0 with the file unchanged, even where damage is cut;
// a torn first frame of an lsn it may carry is cut, one of another lsn fails the open. No cut leaves
// the log ending below min_last_lsn (the snapshot's position): such an open fails at the cut's
// offset with the file unchanged. A first lsn is checked by the frames after it: whole frames that
// follow another lsn the first may carry put the first in doubt (its lsn changed, to one above the
// allowance, 0 or one within it), and the open fails at offset 0, never cut; a third frame that
// follows the first shows the second lsn changed instead, and frames that follow a first lsn above
// the allowance name the snapshot file that held the frames before it.
TEST_F(WalDamageTest, FirstFrameMayCarryAnLsnUpToTheAllowance) {
  const std::vector<std::string> payloads = {"first", "second", std::string(300, 't')};
  const std::uint64_t second = WalFrame::kHeaderSize + payloads[0].size();
  enum class Shape {
    Whole,
    Torn,     // the file ends inside the first frame's payload
    Changed,  // the first header says lsn 1, and its length runs past the end
    FirstLsnChanged,   // the first header's lsn set to changed_first_lsn
    SecondLsnChanged,  // the second header's lsn raised by 3
  };
  struct Case {
    const char* name;
    std::uint64_t first_lsn;
    WalOptions options;
    Shape shape;
    const char* logged;  // the error line of an open that fails; null when it opens
    std::uint64_t offset = 0;           // where that line says the damage starts
    std::uint64_t last_intact_lsn = 0;  // and the lsn of the last frame before it
    std::uint64_t changed_first_lsn = 0;
  };
  const Case cases[] = {
      {"lsn 1, allowed 1", 1, {}, Shape::Whole, nullptr},
      {"lsn 1, allowed up to 6", 1, {.max_first_lsn = 6}, Shape::Whole, nullptr},
      {"lsn 6, allowed up to 6", 6, {.max_first_lsn = 6}, Shape::Whole, nullptr},
      {"lsn 4, allowed up to 9", 4, {.max_first_lsn = 9}, Shape::Whole, nullptr},
      {"lsn 7, allowed up to 6", 7, {.max_first_lsn = 6}, Shape::Whole, kHeaderDamaged},
      {"lsn 2, allowed 1", 2, {}, Shape::Whole, kHeaderDamaged},
      {"lsn 0", 0, {.max_first_lsn = 6}, Shape::Whole, kHeaderDamaged},
      // Putting back the snapshot that stood for the frames before it makes the log whole again.
      {"lsn 7, allowed up to 6, damage cut", 7, {.truncate_on_corruption = true, .max_first_lsn = 6}, Shape::Whole,
       kHeaderDamaged},
      {"torn first frame, lsn 6, allowed up to 6", 6, {.max_first_lsn = 6}, Shape::Torn, nullptr},
      {"torn first frame, lsn 7, allowed up to 6", 7, {.max_first_lsn = 6}, Shape::Torn, kHeaderDamaged},
      {"torn first frame, lsn 6, the log ending at 5 or later", 6, {.max_first_lsn = 6, .min_last_lsn = 5},
       Shape::Torn, kNotCut},
      // The frames after it follow the lsn it was written with, whichever of 1 to 45 that was: its
      // length changed over whole frames, which a torn write never leaves.
      {"first lsn and length changed", 40, {.max_first_lsn = 45}, Shape::Changed, kHeaderDamaged},
      {"first lsn and length changed, damage cut", 40, {.truncate_on_corruption = true, .max_first_lsn = 45},
       Shape::Changed, nullptr},
      {"first lsn and length changed, damage cut, the log ending at 39 or later", 40,
       {.truncate_on_corruption = true, .max_first_lsn = 45, .min_last_lsn = 39}, Shape::Changed, kNotCut},
      // 40 read as 43: a cut after it would keep the first frame under an lsn its snapshot holds.
      {"first lsn changed within the allowance, whole frames after it", 40, {.max_first_lsn = 45},
       Shape::FirstLsnChanged, kFirstInDoubt, 0, 0, 43},
      {"first lsn changed within the allowance, damage cut", 40, {.truncate_on_corruption = true, .max_first_lsn = 45},
       Shape::FirstLsnChanged, kFirstInDoubt, 0, 0, 43},
      {"second lsn changed within the allowance, the third following the first", 40, {.max_first_lsn = 45},
       Shape::SecondLsnChanged, kHeaderDamaged, second, 40},
      // A first lsn that no first frame carries, whole frames after it following one that it may
      // carry: the first lsn was changed, and no snapshot is missing. Cutting would throw all away.
      {"first lsn raised to 4, allowed 1", 1, {}, Shape::FirstLsnChanged, kFirstInDoubt, 0, 0, 4},
      {"first lsn raised to 2, allowed 1", 1, {}, Shape::FirstLsnChanged, kFirstInDoubt, 0, 0, 2},
      {"first lsn raised to 2^62 beside snapshot files", 1, {.first_frame_above = FirstFrameAbove::SnapshotMissing},
       Shape::FirstLsnChanged, kFirstInDoubt, 0, 0, std::uint64_t{1} << 62},
      {"first lsn zeroed, allowed 1", 1, {}, Shape::FirstLsnChanged, kFirstInDoubt, 0, 0, 0},
      {"first lsn zeroed, allowed 1, damage cut", 1, {.truncate_on_corruption = true}, Shape::FirstLsnChanged,
       kFirstInDoubt, 0, 0, 0},
      {"first lsn zeroed, allowed up to 45", 40, {.max_first_lsn = 45}, Shape::FirstLsnChanged, kFirstInDoubt, 0, 0, 0},
      // Frames that follow a first lsn above the allowance stand for frames a snapshot file held.
      {"lsn 7, allowed up to 6, beside snapshot files", 7,
       {.max_first_lsn = 6, .first_frame_above = FirstFrameAbove::SnapshotMissing}, Shape::Whole, kMissingSnapshot},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      const auto payload = storage::testing::bytes_of(payloads[i]);
      const auto stored = std::span<const std::byte>(payload);
      const std::uint64_t lsn = i == 0 && c.shape == Shape::FirstLsnChanged ? c.changed_first_lsn : c.first_lsn + i;
      const FrameHeaderBytes header =
          encode_frame_header(WalFrame{lsn, frame_crc32(stored), static_cast<std::uint32_t>(payload.size())});
      bytes.insert(bytes.end(), header.begin(), header.end());
      bytes.insert(bytes.end(), payload.begin(), payload.end());
    }
    if (c.shape == Shape::Torn) bytes.resize(WalFrame::kHeaderSize + 3);
    if (c.shape == Shape::Changed) {
      change_field(bytes, WalFrame::kLsnOffset, 8, [](std::uint64_t) { return std::uint64_t{1}; });
      change_field(bytes, WalFrame::kLenOffset, 4, [](std::uint64_t v) { return v | 0x80000000u; });
    }
    if (c.shape == Shape::SecondLsnChanged) {
      change_field(bytes, second + WalFrame::kLsnOffset, 8, [](std::uint64_t v) { return v + 3; });
    }
    set_file_bytes(bytes);
    if (c.logged == nullptr) {
      // A whole log keeps its frames; a torn or damaged first frame is cut with all after it.
      const bool kept = c.shape == Shape::Whole;
      Frames expected;
      if (kept) {
        for (std::size_t i = 0; i < payloads.size(); ++i) expected.emplace_back(c.first_lsn + i, payloads[i]);
      }
      {
        auto wal = open(c.options);
        ASSERT_TRUE(wal.has_value()) << message(wal.error());
        EXPECT_EQ(replay_all(*wal), expected);
        EXPECT_EQ(file_size(), kept ? bytes.size() : 0);
        // A later append follows the last frame and survives the next open.
        auto later = wal->append(storage::testing::bytes_of("later"));
        ASSERT_TRUE(later.has_value());
        expected.emplace_back(*later, "later");
        EXPECT_EQ(*later, kept ? c.first_lsn + payloads.size() : 1);
      }
      auto frames = reopen_and_read(c.options);
      ASSERT_TRUE(frames.has_value()) << message(frames.error());
      EXPECT_EQ(*frames, expected);
      continue;
    }
    LogCapture logs;
    auto failed = open(c.options);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, WalErrc::CrcMismatch);
    EXPECT_EQ(file_bytes(), bytes);
    const auto logged = logs.with_message(c.logged);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].fields.at("path"), path().string());
    EXPECT_EQ(logged[0].fields.at("offset"), c.offset);
    EXPECT_EQ(logged[0].fields.at("last_intact_lsn"), c.last_intact_lsn);
    // The first lsn as its header stores it.
    const std::uint64_t stored_first = c.shape == Shape::Changed           ? 1
                                       : c.shape == Shape::FirstLsnChanged ? c.changed_first_lsn
                                                                           : c.first_lsn;
    if (c.logged != kNotCut && c.offset == 0) {
      EXPECT_EQ(logged[0].fields.at("lsn"), stored_first);
    }
    if (c.logged == kFirstInDoubt) {
      EXPECT_EQ(logged[0].fields.at("next_lsn"), c.first_lsn + 1);
    }
    if (c.logged == kMissingSnapshot) {
      EXPECT_EQ(logged[0].fields.at("missing_snapshot_lsn"), c.first_lsn - 1);
    }
  }
}

// One change in place per seed, anywhere in a log of frames of mixed sizes: a byte flipped, a run
// of 1 to 512 bytes zeroed (now and then from a header's checksum on) or set at random, or one of
// the first three lsns set to a low one (a first frame may carry one beside a snapshot). The
// open fails with the file unchanged, or cuts the log at the first changed frame where the bytes
// from there are what a crash can leave: zeros to the end, or (a run set at random over the length
// field of every frame left) frames that run past the end. No open keeps a changed frame, whether
// empty frames are intact or damage. Where damage is cut too, the cut is at the first changed
// frame, unless it would leave the log ending below min_last_lsn: then the open fails instead. An
// open that fails names the first changed frame's offset (where empty frames are damage).
TEST_F(WalDamageTest, ChangeInPlaceNeverOpensWithAChangedFrame) {
  std::mt19937_64 sizes(7);
  std::vector<std::string> payloads;
  for (int n = 0; n < 36; ++n) {
    const std::size_t size = n % 4 == 0 ? 1 + sizes() % 8 : n % 4 == 1 ? 400 + sizes() % 800 : 20 + sizes() % 120;
    std::string payload(size, ' ');
    for (char& ch : payload) ch = static_cast<char>(sizes());
    payloads.push_back(std::move(payload));
  }
  write_log(payloads);
  const char* given = std::getenv("ORBELANTH_WAL_DAMAGE_SEEDS");
  const std::uint64_t seeds = given != nullptr ? std::strtoull(given, nullptr, 10) : 300;
  enum class Kind { Flip, Zero, Set, Lsn };
  struct Mode {
    const char* name;
    WalOptions options;
  };
  const Mode modes[] = {
      {"empty frames intact", {}},
      {"empty frames damaged", {.empty_frames = EmptyFrames::Damaged}},
      {"damage cut, never below lsn 18",
       {.truncate_on_corruption = true, .min_last_lsn = 18, .empty_frames = EmptyFrames::Damaged}},
      // As beside a snapshot file of lsn 9: the first frame's own lsn is checked by those after it.
      {"first lsn up to 10", {.max_first_lsn = 10, .empty_frames = EmptyFrames::Damaged}},
  };
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.name);
    const WalOptions& options = mode.options;
    std::uint64_t failed = 0, zero_tails = 0, torn_shapes = 0, damage_cuts = 0;
    for (std::uint64_t seed = 1; seed <= seeds; ++seed) {
      std::mt19937_64 rng(seed);
      const auto kind = static_cast<Kind>(rng() % 4);
      // A zeroed run lines up with a header's checksum now and then, as a zeroed page can.
      const std::uint64_t at = kind == Kind::Zero && rng() % 4 == 0
                                   ? start_of(1 + rng() % frame_count()) + WalFrame::kCrcOffset
                                   : rng() % original_.size();
      Bytes bytes = original_;
      if (kind == Kind::Flip) {
        bytes[at] ^= static_cast<std::byte>(1u << (rng() % 8));
      } else if (kind == Kind::Lsn) {
        // One of the first three lsns set to one of 0 to 11, lsns that a first frame may carry
        // beside a snapshot among them.
        std::uint64_t lsn = rng() % 12;
        const std::uint64_t header = start_of(1 + rng() % 3) + WalFrame::kLsnOffset;
        for (std::size_t i = 8; i-- > 0; lsn >>= 8) bytes[header + i] = static_cast<std::byte>(lsn & 0xFF);
      } else {
        const std::uint64_t to = std::min<std::uint64_t>(bytes.size(), at + 1 + rng() % 512);
        for (std::uint64_t i = at; i < to; ++i) {
          bytes[i] = kind == Kind::Zero ? std::byte{0} : static_cast<std::byte>(rng());
        }
      }
      const auto differs = [&](std::uint64_t i) { return bytes[i] != original_[i]; };
      std::uint64_t first_changed = 0;
      while (first_changed < bytes.size() && !differs(first_changed)) ++first_changed;
      if (first_changed == bytes.size()) continue;
      std::uint64_t last_changed = bytes.size() - 1;
      while (!differs(last_changed)) --last_changed;
      SCOPED_TRACE("seed " + std::to_string(seed) + ", bytes " + std::to_string(first_changed) + " to " +
                   std::to_string(last_changed));
      set_file_bytes(bytes);

      const std::size_t frame = frame_at(first_changed);
      const std::uint64_t start = start_of(frame);
      LogCapture logs;
      auto frames = reopen_and_read(options);
      if (!frames) {
        ++failed;
        EXPECT_EQ(frames.error().code, WalErrc::CrcMismatch);
        EXPECT_EQ(file_bytes(), bytes);
        // The line names the first changed frame: a cut there keeps every frame before it. (Where
        // empty frames are intact, zeros from a header's checksum on read as one, and the line
        // names the frame after it.)
        std::optional<std::uint64_t> named;
        static_cast<void>(logs.wait_until([&named](const std::vector<LogCapture::Event>& events) {
          for (const LogCapture::Event& e : events) {
            if (e.level == core::log::Level::Error && e.fields.contains("offset")) named = e.fields["offset"];
          }
          return true;
        }));
        if (options.empty_frames == EmptyFrames::Damaged) {
          EXPECT_EQ(named, start);
        }
        // Where damage is cut, only a cut below min_last_lsn fails the open.
        if (options.truncate_on_corruption) {
          EXPECT_LT(frame - 1, options.min_last_lsn);
        }
        continue;
      }
      EXPECT_EQ(*frames, first(frame - 1));
      EXPECT_EQ(file_size(), start);
      EXPECT_GE(frame - 1, options.min_last_lsn);
      if (options.truncate_on_corruption) {
        ++damage_cuts;
        continue;
      }
      const bool zero_tail = std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end(),
                                         [](std::byte b) { return b == std::byte{0}; });
      // Set at random from inside the header after the lsn to the last frame: a torn write of the
      // first changed frame leaves the same.
      const bool torn_shape = kind == Kind::Set && first_changed >= start + WalFrame::kCrcOffset &&
                              first_changed < start + WalFrame::kHeaderSize && last_changed >= start_of(frame_count());
      EXPECT_TRUE(zero_tail || torn_shape);
      ++(zero_tail ? zero_tails : torn_shapes);
    }
    std::cout << "[ seeds ] " << mode.name << ", " << seeds << " changes: " << failed << " failed the open, "
              << zero_tails << " cut a zero tail, " << torn_shapes << " cut a torn frame, " << damage_cuts
              << " cut damage\n";
  }
}

}  // namespace
}  // namespace storage::wal::testing
