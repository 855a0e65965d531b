#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "storage/repo/repository.h"

namespace mcp::budget {

// The failure texts of the budget, handed to the client unchanged by the session write.
inline constexpr std::string_view kQuotaExceeded = "Working memory quota exceeded";
inline constexpr std::string_view kUnavailable = "Working memory unavailable";

// What one connection books working memory under: one session of one principal. Keys order field
// by field, each text by its bytes (a proper prefix first).
struct WorkingMemoryKey {
  std::string tenant;
  std::string subject;
  std::string session_id;

  friend auto operator<=>(const WorkingMemoryKey&, const WorkingMemoryKey&) = default;
  friend bool operator==(const WorkingMemoryKey&, const WorkingMemoryKey&) = default;
};

using BudgetClock = std::chrono::system_clock;
using BudgetTime = BudgetClock::time_point;

// What is booked under one key.
// Invariant: `writes` >= `in_flight`; an entry with a reservation in flight is never swept.
struct WorkingMemoryEntry {
  std::uint64_t bytes = 0;      // booked bytes, committed and in flight
  std::uint64_t writes = 0;     // booked writes, committed and in flight
  BudgetTime expires_at;        // when the booking may be swept
  std::uint64_t in_flight = 0;  // reservations neither committed nor released

  friend bool operator==(const WorkingMemoryEntry&, const WorkingMemoryEntry&) = default;
};

// The limits of one budget.
struct WorkingMemoryLimits {
  // The most keys booked at once. Default: 128.
  std::uint64_t max_entries = 128;
  // The most writes booked over all keys. Default: 4096.
  std::uint64_t max_writes = 4096;
  // The most bytes booked over all keys. Default: 16,777,216.
  std::uint64_t max_bytes = 16'777'216;
};

class WorkingMemoryBudget;

// One session write's booking, made by WorkingMemoryBudget::reserve. Move-only, owned by the call
// that made it. Dropping it uncommitted returns its bytes and its write to the budget at once;
// committing keeps them booked until the key's expiry. It shares the budget, so it may outlive
// the connection.
class WorkingMemoryReservation {
 public:
  WorkingMemoryReservation(WorkingMemoryReservation&& other) noexcept;
  WorkingMemoryReservation& operator=(WorkingMemoryReservation&&) = delete;
  WorkingMemoryReservation(const WorkingMemoryReservation&) = delete;
  WorkingMemoryReservation& operator=(const WorkingMemoryReservation&) = delete;
  // Releases the booking unless it was committed: bytes and one write go back, and a key left
  // without writes is removed. Does nothing when the budget's lock is poisoned.
  ~WorkingMemoryReservation();

  // Keeps the booking and sets the key's expiry to `expires_at` (earlier or later than before),
  // ending this reservation's flight. Error: kUnavailable when the lock is poisoned; the booking
  // then stays as it was and the release that follows changes nothing.
  [[nodiscard]] std::expected<void, std::string_view> commit(BudgetTime expires_at) &&;

  const WorkingMemoryKey& key() const noexcept { return key_; }
  std::uint64_t bytes() const noexcept { return bytes_; }

 private:
  friend class WorkingMemoryBudget;
  WorkingMemoryReservation(WorkingMemoryKey key, std::shared_ptr<WorkingMemoryBudget> budget, std::uint64_t bytes);

  WorkingMemoryKey key_;
  std::shared_ptr<WorkingMemoryBudget> budget_;  // null once moved from
  std::uint64_t bytes_ = 0;
  bool committed_ = false;
};

// Bounds what one connection may hold in session graphs: per (tenant, subject, session id) the
// bytes and the number of writes booked, within at most 128 keys, 16 MiB and 4096 writes in all.
// A booking follows the session's life: a committed one stays until its key's expiry has passed
// and a later reservation sweeps it.
//
// Thread-safe: one blocking mutex guards the entries and is held only for map updates, never
// across a call into another component. A holder left by an exception poisons the lock for good;
// every later operation then fails or does nothing, as its comment says. Shared (std::shared_ptr)
// by the connection and every live reservation.
class WorkingMemoryBudget : public std::enable_shared_from_this<WorkingMemoryBudget> {
 public:
  // Reads the wall clock; tests pass one they can set.
  using Clock = std::function<BudgetTime()>;

  // An empty budget with `limits` and the entry lifetime of 1800 seconds.
  [[nodiscard]] static std::shared_ptr<WorkingMemoryBudget> create(WorkingMemoryLimits limits = {},
                                                                  Clock clock = BudgetClock::now);

  // The lifetime a new entry gets before its first commit.
  static constexpr std::chrono::seconds kEntryLifetime{1800};

  // Books `bytes` and one write under `key`, in this order:
  // 1. reads the clock once (now) and purges the repository's expired sessions, before the lock;
  // 2. kUnavailable when the lock is poisoned (nothing booked);
  // 3. sweeps the idle entries whose expiry is at or before now;
  // 4. kQuotaExceeded, nothing booked, when `key` is new and max_entries keys are booked, or the
  //    booked bytes plus `bytes` (saturating) pass max_bytes, or max_writes writes are booked;
  // 5. books: a new entry expires at now + 1800 s, an existing one keeps its expiry.
  [[nodiscard]] std::expected<WorkingMemoryReservation, std::string_view> reserve(storage::repo::Repository& repository,
                                                                                  WorkingMemoryKey key,
                                                                                  std::uint64_t bytes);

  // Removes every entry without a reservation in flight whose expiry is at or before `now`.
  // Does nothing when the lock is poisoned.
  void sweep_expired(BudgetTime now);

  // A copy of the entries, for diagnostics and tests; empty when the lock is poisoned.
  [[nodiscard]] std::map<WorkingMemoryKey, WorkingMemoryEntry> entries() const;
  const WorkingMemoryLimits& limits() const noexcept { return limits_; }
  bool poisoned() const;

  // Use create; public only for std::make_shared.
  WorkingMemoryBudget(WorkingMemoryLimits limits, Clock clock);

 private:
  friend class WorkingMemoryReservation;
  friend class WorkingMemoryBudgetTestPeer;

  void sweep_expired_locked(BudgetTime now);
  // The release of an uncommitted reservation.
  void release(const WorkingMemoryKey& key, std::uint64_t bytes) noexcept;
  [[nodiscard]] std::expected<void, std::string_view> commit(const WorkingMemoryKey& key, BudgetTime expires_at);

  // Immutable after construction.
  const WorkingMemoryLimits limits_;
  const Clock clock_;

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::map<WorkingMemoryKey, WorkingMemoryEntry> entries_;
  bool poisoned_ = false;
};

}  // namespace mcp::budget
