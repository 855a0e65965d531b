/*
 * Tests WorkingMemoryBudget against a repository opened in a temporary directory. The budget's
 * clock reads the fixture's now_, so a test moves time just by changing that field. The tests
 * cover key ordering, default limits, reserving and releasing, committing with an expiry, the
 * entry, byte and write quotas at their edges, sweeping of expired idle entries, and the refusals
 * of a poisoned lock. The reserve and book helpers always use one tenant and subject, so only the
 * session part of the key varies.
 */
#include "mcp/budget/working_memory_budget.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "budget/budget_test_peer.h"
#include "core/testing/temp_dir.h"
#include "storage/repo/repository.h"

namespace mcp::budget {

namespace {

using std::chrono::seconds;

class WorkingMemoryBudgetTest : public ::testing::Test {
 protected:
  WorkingMemoryBudgetTest() {
    auto opened = storage::repo::Repository::open(
        storage::repo::RepositoryOptions::create(dir_.path() / "graph.wal", dir_.path() / "snapshots"));
    EXPECT_TRUE(opened.has_value());
    repo_ = std::move(*opened);
    // Empty limits select the defaults. The clock lambda captures this, so the budget must not
    // outlive the fixture.
    budget_ = WorkingMemoryBudget::create({}, [this] { return now_; });
  }

  static WorkingMemoryKey key(std::string session) { return {"tenant", "subject", std::move(session)}; }

  std::expected<WorkingMemoryReservation, std::string_view> reserve(std::string session, std::uint64_t bytes) {
    return budget_->reserve(*repo_, key(std::move(session)), bytes);
  }

  // Books and commits one write under `session` expiring at `expires_at`.
  void book(std::string session, std::uint64_t bytes, BudgetTime expires_at) {
    auto r = reserve(std::move(session), bytes);
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_TRUE(std::move(*r).commit(expires_at).has_value());
  }

  core::testing::TempDir dir_;
  std::unique_ptr<storage::repo::Repository> repo_;
  // Starting at 1,000,000 seconds leaves room for tests that subtract time, such as now_ - 1s.
  BudgetTime now_ = BudgetTime(seconds(1'000'000));
  std::shared_ptr<WorkingMemoryBudget> budget_;
};

TEST_F(WorkingMemoryBudgetTest, KeysOrderFieldByFieldByBytes) {
  EXPECT_LT((WorkingMemoryKey{"a", "z", "z"}), (WorkingMemoryKey{"b", "a", "a"}));
  EXPECT_LT((WorkingMemoryKey{"t", "s", "ab"}), (WorkingMemoryKey{"t", "s", "abc"}));
  // The escaped string's first byte is 0xC3, above 'Z' at 0x5A, so this passes only if bytes are
  // compared as unsigned.
  EXPECT_LT((WorkingMemoryKey{"t", "s", "Z"}), (WorkingMemoryKey{"t", "s", "\xC3\xA9"}));
}

TEST_F(WorkingMemoryBudgetTest, NewBudgetHasDefaultLimitsAndNoEntries) {
  const auto budget = WorkingMemoryBudget::create();
  EXPECT_EQ(budget->limits().max_entries, 128u);
  EXPECT_EQ(budget->limits().max_writes, 4096u);
  EXPECT_EQ(budget->limits().max_bytes, 16'777'216u);
  EXPECT_TRUE(budget->entries().empty());
}

TEST_F(WorkingMemoryBudgetTest, ReserveBooksAndReleaseReturnsAtOnce) {
  {
    auto r = reserve("s", 100);
    ASSERT_TRUE(r.has_value());
    const auto entries = budget_->entries();
    ASSERT_EQ(entries.size(), 1u);
    const WorkingMemoryEntry& e = entries.at(key("s"));
    EXPECT_EQ(e.bytes, 100u);
    EXPECT_EQ(e.writes, 1u);
    EXPECT_EQ(e.in_flight, 1u);
    // With no commit, a reservation's entry expires 1800 seconds after now.
    EXPECT_EQ(e.expires_at, now_ + seconds(1800));
  }
  EXPECT_TRUE(budget_->entries().empty()) << "releasing the only write removes the key";
}

TEST_F(WorkingMemoryBudgetTest, ReleaseOfOneOfTwoWritesKeepsTheOther) {
  book("s", 10, now_ + seconds(60));
  { ASSERT_TRUE(reserve("s", 5).has_value()); }
  const WorkingMemoryEntry e = budget_->entries().at(key("s"));
  EXPECT_EQ(e.bytes, 10u);
  EXPECT_EQ(e.writes, 1u);
  EXPECT_EQ(e.in_flight, 0u);
}

TEST_F(WorkingMemoryBudgetTest, CommitKeepsBookingAndSetsExpiryEarlierOrLater) {
  book("s", 10, now_ + seconds(5000));
  EXPECT_EQ(budget_->entries().at(key("s")).expires_at, now_ + seconds(5000));
  auto r = reserve("s", 20);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(budget_->entries().at(key("s")).expires_at, now_ + seconds(5000)) << "a reservation keeps the expiry";
  // Commit sets the entry's expiry to the given time even when that is earlier; 5000 s becomes 10
  // s.
  ASSERT_TRUE(std::move(*r).commit(now_ + seconds(10)).has_value());
  const WorkingMemoryEntry e = budget_->entries().at(key("s"));
  EXPECT_EQ(e.bytes, 30u);
  EXPECT_EQ(e.writes, 2u);
  EXPECT_EQ(e.in_flight, 0u);
  EXPECT_EQ(e.expires_at, now_ + seconds(10));
}

TEST_F(WorkingMemoryBudgetTest, KeyQuotaRefusesANewKeyButNotAKnownOne) {
  // 128 distinct keys reach the default entry limit. After that, a new key is refused while an
  // existing key still books.
  for (int i = 0; i < 128; ++i) book("s" + std::to_string(i), 1, now_ + seconds(60));
  EXPECT_EQ(reserve("new", 1).error(), kQuotaExceeded);
  EXPECT_TRUE(reserve("s7", 1).has_value());
  EXPECT_EQ(budget_->entries().size(), 128u);
}

TEST_F(WorkingMemoryBudgetTest, ByteQuotaHoldsExactlyAtItsEdge) {
  book("a", 16'777'215, now_ + seconds(60));
  // 16,777,215 + 2 exceeds the 16,777,216-byte limit, but + 1 reaches it exactly.
  EXPECT_EQ(reserve("b", 2).error(), kQuotaExceeded);
  auto r = reserve("b", 1);
  EXPECT_TRUE(r.has_value()) << "exactly 16,777,216 bytes is within the quota";
  // A zero-byte reservation fits even at the full limit. The 0-byte reservation is dropped at
  // once, so "c" then asks for 1 byte, which exceeds the limit.
  EXPECT_TRUE(reserve("c", 0).has_value());
  EXPECT_EQ(reserve("c", 1).error(), kQuotaExceeded);
}

TEST_F(WorkingMemoryBudgetTest, HugeRequestSaturatesInsteadOfWrapping) {
  book("a", 10, now_ + seconds(60));
  // 10 + UINT64_MAX would wrap to 9 in unsigned arithmetic. The budget must refuse instead of
  // accepting.
  EXPECT_EQ(reserve("b", std::numeric_limits<std::uint64_t>::max()).error(), kQuotaExceeded);
}

TEST_F(WorkingMemoryBudgetTest, WriteQuotaCountsCommittedAndInFlightWrites) {
  // max_writes is 3. Two committed writes under "a" plus one in flight under "b" reach it.
  const auto budget = WorkingMemoryBudget::create({.max_entries = 128, .max_writes = 3}, [this] { return now_; });
  for (int i = 0; i < 1; ++i) {
    auto r = budget->reserve(*repo_, key("a"), 0);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(std::move(*r).commit(now_ + seconds(60)).has_value());
  }
  auto committed = budget->reserve(*repo_, key("a"), 0);
  ASSERT_TRUE(committed.has_value());
  ASSERT_TRUE(std::move(*committed).commit(now_ + seconds(60)).has_value());
  auto in_flight = budget->reserve(*repo_, key("b"), 0);
  ASSERT_TRUE(in_flight.has_value());
  EXPECT_EQ(budget->reserve(*repo_, key("a"), 0).error(), kQuotaExceeded) << "3 writes booked";
  { auto drop = std::move(*in_flight); }
  EXPECT_TRUE(budget->reserve(*repo_, key("a"), 0).has_value()) << "a release frees a write";
}

TEST_F(WorkingMemoryBudgetTest, DefaultWriteQuotaIs4096) {
  // 4096 writes spread over 100 keys stay under the 128-entry limit, so the 4097th is refused by
  // the write quota alone.
  for (int i = 0; i < 4096; ++i) book("s" + std::to_string(i % 100), 1, now_ + seconds(60));
  EXPECT_EQ(reserve("s1", 0).error(), kQuotaExceeded);
}

TEST_F(WorkingMemoryBudgetTest, SweepRemovesIdleEntriesAtOrBeforeNowOnly) {
  // An expiry equal to now counts as due, so "due" is swept while "later", at now + 1 s, is kept.
  book("due", 10, now_);
  book("later", 10, now_ + seconds(1));
  book("busy", 10, now_);
  auto in_flight = reserve("busy", 1);
  ASSERT_TRUE(in_flight.has_value());
  ASSERT_TRUE(reserve("other", 1).has_value());  // sweeps
  const auto entries = budget_->entries();
  EXPECT_FALSE(entries.contains(key("due")));
  EXPECT_TRUE(entries.contains(key("later")));
  EXPECT_TRUE(entries.contains(key("busy"))) << "an entry with a reservation in flight is never swept";
}

TEST_F(WorkingMemoryBudgetTest, CommittedBookingCountsUntilSweptAfterExpiry) {
  // A committed booking fills the whole byte quota until its expiry passes; moving now_ to that
  // expiry frees it at the next reservation.
  book("a", 16'777'216, now_ + seconds(100));
  EXPECT_EQ(reserve("b", 1).error(), kQuotaExceeded);
  now_ += seconds(100);
  EXPECT_TRUE(reserve("b", 1).has_value()) << "the expired booking is swept by the next reservation";
}

TEST_F(WorkingMemoryBudgetTest, CommitInThePastLeavesEntryToNextSweep) {
  // Commit accepts an expiry in the past; the entry stays until another reservation sweeps it.
  book("a", 5, now_ - seconds(1));
  EXPECT_TRUE(budget_->entries().contains(key("a")));
  ASSERT_TRUE(reserve("b", 1).has_value());
  EXPECT_FALSE(budget_->entries().contains(key("a")));
}

TEST_F(WorkingMemoryBudgetTest, PoisonedLockRefusesReserveAndCommitAndIgnoresRelease) {
  auto r = reserve("s", 10);
  ASSERT_TRUE(r.has_value());
  // The lock is poisoned while r is still in flight, so r's commit and release both happen against
  // the poisoned budget.
  WorkingMemoryBudgetTestPeer::poison(*budget_);
  EXPECT_EQ(reserve("t", 1).error(), kUnavailable);
  EXPECT_EQ(std::move(*r).commit(now_).error(), kUnavailable);
  EXPECT_TRUE(budget_->poisoned());
}

}  // namespace
}  // namespace mcp::budget
