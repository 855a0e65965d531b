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

struct WalOptions {
  // When appends sync. Default: Always.
  SyncPolicy sync_policy;
  // Whether damage found while reading (a frame failing its checksum or a damaged header; not what
  // a crash leaves at the end, which is always cut) cuts the file at the last intact frame (true)
  // or fails the open or replay with CrcMismatch and leaves the file as it is (false).
  // Default: false.
  bool truncate_on_corruption = false;
  // The highest lsn the first frame of the file may carry; every later frame carries the lsn after
  // the one before it. Above 1 for a log that may begin after a snapshot of what came before it: a
  // first frame of lsn L stands for a log whose frames 1 to L - 1 the snapshot holds. A first frame
  // above it is damage, as any other lsn that does not follow. 0 counts as 1.
  // Default: 1.
  std::uint64_t max_first_lsn = 1;

  // Returns these options with an Interval of zero (or less) turned into Always, EveryN of 0 into
  // EveryN of 1 and a max_first_lsn of 0 into 1; everything else unchanged.
  [[nodiscard]] WalOptions normalize() const;

  friend bool operator==(const WalOptions&, const WalOptions&) = default;
};

}  // namespace storage::wal
