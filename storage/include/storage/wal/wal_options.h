#pragma once

#include <chrono>
#include <cstdint>
#include <variant>

namespace storage::wal {

// When an append forces the log file to stable storage.
struct SyncPolicy {
  // After every append.
  struct Always {};
  // When at least `duration` has passed (monotonic clock) since the last sync.
  struct Interval {
    std::chrono::nanoseconds duration{0};
  };
  // When `n` appends have been made since the last sync.
  struct EveryN {
    std::uint64_t n = 1;
  };

  std::variant<Always, Interval, EveryN> rule;

  friend bool operator==(const SyncPolicy&, const SyncPolicy&) = default;
};

inline bool operator==(SyncPolicy::Always, SyncPolicy::Always) { return true; }
inline bool operator==(SyncPolicy::Interval a, SyncPolicy::Interval b) {
  return a.duration == b.duration;
}
inline bool operator==(SyncPolicy::EveryN a, SyncPolicy::EveryN b) { return a.n == b.n; }

// What a frame of no payload is to a read of the log.
enum class EmptyFrames : std::uint8_t {
  // An intact frame, handed to the consumer, when something other than zeros follows it (or
  // nothing): for an owner whose payloads may be empty.
  Intact,
  // Damage at the frame's own offset, wherever it stands: for an owner that never writes an empty
  // payload, so that a header whose checksum and length were zeroed is not read as one.
  Damaged,
};

// What a first frame above WalOptions::max_first_lsn stands for, in the error line that refuses it,
// when the frame after it does not follow an lsn the first may carry (which puts the first in
// doubt instead).
enum class FirstFrameAbove : std::uint8_t {
  // A header whose lsn was changed: "log frame header is damaged".
  Damaged,
  // The frames before it, which a snapshot file held that is missing now: "log begins after frames
  // that no snapshot file holds", naming the lsn such a file would carry.
  SnapshotMissing,
};

struct WalOptions {
  // When appends sync. Default: Always.
  SyncPolicy sync_policy;
  // Whether damage found while reading (a frame failing its checksum or a damaged header; not what
  // a crash leaves at the end, which is always cut) cuts the file at the last intact frame (true)
  // or fails the open or replay with CrcMismatch and leaves the file as it is (false). Either way a
  // first frame above max_first_lsn, and a cut below min_last_lsn, fail with the file unchanged.
  // Default: false.
  bool truncate_on_corruption = false;
  // The highest lsn the first frame of the file may carry; every later frame carries the lsn after
  // the one before it. Above 1 for a log that may begin after a snapshot of what came before it: a
  // first frame of lsn L stands for a log whose frames 1 to L - 1 the snapshot holds. A first frame
  // above it is damage, as any other lsn that does not follow, and is never cut, whatever
  // truncate_on_corruption says: the snapshot that stood for the frames before it may only be
  // missing, and putting it back makes the log whole again. 0 counts as 1. The first frame's own
  // lsn is checked only by the frames after it: when a whole second frame does not follow it but
  // follows another lsn the first may carry, the first frame is in doubt (its lsn was changed, to
  // one above this, to 0, or within it), and that too is damage at offset 0 that is never cut.
  // Default: 1.
  std::uint64_t max_first_lsn = 1;
  // The lowest lsn a read may leave the log ending at when it cuts (a torn tail, or damage under
  // truncate_on_corruption): for a log beside a snapshot of the frames up to this lsn, which cannot
  // open once it ends below it. A cut that would leave the log ending lower is not made: the read
  // fails CrcMismatch, naming the offset of that cut, with the file unchanged. A log that ends lower
  // without a cut is not this option's concern. 0: no bound.
  // Default: 0.
  std::uint64_t min_last_lsn = 0;
  // Default: Intact.
  EmptyFrames empty_frames = EmptyFrames::Intact;
  // Default: Damaged.
  FirstFrameAbove first_frame_above = FirstFrameAbove::Damaged;

  // Returns these options with an Interval of zero (or less) turned into Always, EveryN of 0 into
  // EveryN of 1 and a max_first_lsn of 0 into 1; everything else unchanged.
  [[nodiscard]] WalOptions normalize() const;

  friend bool operator==(const WalOptions&, const WalOptions&) = default;
};

}  // namespace storage::wal
