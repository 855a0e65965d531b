/*
 * Limits the working memory held under each key by counting bytes, writes and reservations in
 * flight in one map behind one mutex. reserve purges the session store, sweeps idle expired
 * entries, checks the totals and returns a move-only reservation pointing back at the budget. A
 * live reservation either commits, keeping its bytes until the entry expires, or is destroyed,
 * handing them back through release. An exception while the map changes poisons the budget, after
 * which reserve and commit fail as unavailable and the other calls change or return nothing.
 */
#include "mcp/budget/working_memory_budget.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

namespace mcp::budget {

namespace {

// Marks the lock poisoned when its holder leaves by an exception (a failed allocation while the
// map changes), so that nobody trusts a half-updated map afterwards.
class PoisonOnUnwind {
 public:
  explicit PoisonOnUnwind(bool& poisoned) : poisoned_(poisoned), exceptions_(std::uncaught_exceptions()) {}
  PoisonOnUnwind(const PoisonOnUnwind&) = delete;
  PoisonOnUnwind& operator=(const PoisonOnUnwind&) = delete;
  ~PoisonOnUnwind() {
    // Built after the lock guard, the guard is destroyed first, so the flag is set while the mutex
    // is still held and no other thread sees the half-updated map unflagged.
    if (std::uncaught_exceptions() > exceptions_) poisoned_ = true;
  }

 private:
  bool& poisoned_;
  int exceptions_;
};

// Clamps instead of wrapping: a = max - 1 and b = 5 give max, so a huge request fails the byte
// limit instead of passing as a small wrapped total.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

// --- WorkingMemoryReservation ---

WorkingMemoryReservation::WorkingMemoryReservation(WorkingMemoryKey key, std::shared_ptr<WorkingMemoryBudget> budget,
                                                   std::uint64_t bytes)
    : key_(std::move(key)), budget_(std::move(budget)), bytes_(bytes) {}

// Moving the shared pointer leaves other.budget_ empty, so the moved-from reservation releases
// nothing and the bytes are given back at most once.
WorkingMemoryReservation::WorkingMemoryReservation(WorkingMemoryReservation&& other) noexcept
    : key_(std::move(other.key_)),
      budget_(std::move(other.budget_)),
      bytes_(other.bytes_),
      committed_(other.committed_) {}

WorkingMemoryReservation::~WorkingMemoryReservation() {
  if (budget_ && !committed_) budget_->release(key_, bytes_);
}

std::expected<void, std::string_view> WorkingMemoryReservation::commit(BudgetTime expires_at) && {
  // Whatever the outcome, the reservation ends here; a failed commit leaves it to its release,
  // which finds the lock poisoned and changes nothing.
  WorkingMemoryReservation self(std::move(*this));
  if (auto r = self.budget_->commit(self.key_, expires_at); !r) return r;
  self.committed_ = true;
  return {};
}

// --- WorkingMemoryBudget ---

std::shared_ptr<WorkingMemoryBudget> WorkingMemoryBudget::create(WorkingMemoryLimits limits, Clock clock) {
  return std::make_shared<WorkingMemoryBudget>(limits, std::move(clock));
}

WorkingMemoryBudget::WorkingMemoryBudget(WorkingMemoryLimits limits, Clock clock)
    : limits_(limits), clock_(std::move(clock)) {}

std::expected<WorkingMemoryReservation, std::string_view> WorkingMemoryBudget::reserve(
    storage::repo::Repository& repository, WorkingMemoryKey key, std::uint64_t bytes) {
  const BudgetTime now = clock_();
  // The purge takes the session store's locks; it runs before ours so the two are never nested.
  repository.sessions().purge_expired();

  std::lock_guard lock(mu_);
  if (poisoned_) return std::unexpected(kUnavailable);
  PoisonOnUnwind guard(poisoned_);
  // Only entries with nothing in flight and an expiry at or before now go, so an entry still
  // awaiting its commit or release stays.
  sweep_expired_locked(now);

  std::uint64_t total_bytes = 0;
  std::uint64_t total_writes = 0;
  for (const auto& [k, entry] : entries_) {
    total_bytes = saturating_add(total_bytes, entry.bytes);
    total_writes = saturating_add(total_writes, entry.writes);
  }
  total_bytes = saturating_add(total_bytes, bytes);

  const auto it = entries_.find(key);
  // A new key is refused when the map is full; a key already present may still grow within the
  // byte and write limits.
  if (it == entries_.end() && entries_.size() >= limits_.max_entries) return std::unexpected(kQuotaExceeded);
  // The bytes total includes the request but the writes total does not: with max_bytes 100 and 60
  // held, 40 passes and 41 fails; with max_writes 3 and 2 recorded, this reserve passes and the
  // next is refused.
  if (total_bytes > limits_.max_bytes) return std::unexpected(kQuotaExceeded);
  if (total_writes >= limits_.max_writes) return std::unexpected(kQuotaExceeded);

  WorkingMemoryEntry& entry =
      it != entries_.end() ? it->second
                           : entries_.emplace(key, WorkingMemoryEntry{.expires_at = now + kEntryLifetime}).first->second;
  entry.bytes += bytes;
  entry.writes += 1;
  entry.in_flight += 1;
  return WorkingMemoryReservation(std::move(key), shared_from_this(), bytes);
}

void WorkingMemoryBudget::sweep_expired(BudgetTime now) {
  std::lock_guard lock(mu_);
  if (poisoned_) return;
  PoisonOnUnwind guard(poisoned_);
  sweep_expired_locked(now);
}

void WorkingMemoryBudget::sweep_expired_locked(BudgetTime now) {
  std::erase_if(entries_, [now](const auto& kv) { return kv.second.in_flight == 0 && kv.second.expires_at <= now; });
}

std::expected<void, std::string_view> WorkingMemoryBudget::commit(const WorkingMemoryKey& key, BudgetTime expires_at) {
  std::lock_guard lock(mu_);
  if (poisoned_) return std::unexpected(kUnavailable);
  // Invariant: the entry exists while one of its reservations is in flight.
  const auto it = entries_.find(key);
  if (it == entries_.end()) return std::unexpected(kUnavailable);
  it->second.expires_at = expires_at;
  // Bytes and writes stay counted after a commit and leave the totals only when the entry is swept
  // after its expiry.
  it->second.in_flight -= 1;
  return {};
}

void WorkingMemoryBudget::release(const WorkingMemoryKey& key, std::uint64_t bytes) noexcept {
  std::lock_guard lock(mu_);
  if (poisoned_) return;
  const auto it = entries_.find(key);
  if (it == entries_.end()) return;
  WorkingMemoryEntry& entry = it->second;
  // Each subtraction stops at zero; the entry is removed once its writes reach zero, so earlier
  // committed writes keep it and its expiry alive.
  entry.bytes -= std::min(entry.bytes, bytes);
  entry.in_flight -= std::min<std::uint64_t>(entry.in_flight, 1);
  entry.writes -= std::min<std::uint64_t>(entry.writes, 1);
  if (entry.writes == 0) entries_.erase(it);
}

std::map<WorkingMemoryKey, WorkingMemoryEntry> WorkingMemoryBudget::entries() const {
  std::lock_guard lock(mu_);
  if (poisoned_) return {};
  return entries_;
}

bool WorkingMemoryBudget::poisoned() const {
  std::lock_guard lock(mu_);
  return poisoned_;
}

}  // namespace mcp::budget
