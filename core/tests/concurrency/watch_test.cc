/*
 * Checks a single-value watch channel where a sender publishes and each receiver keeps its own
 * mark of whether it has seen the latest publication. That mark is read through has_changed,
 * through a marking read, or through a bounded wait that also notices the sender leaving.
 */
#include "core/concurrency/watch.h"

#include <chrono>
#include <future>
#include <latch>
#include <string>

#include <gtest/gtest.h>

namespace core::concurrency {
namespace {

using namespace std::chrono_literals;
constexpr auto kTimeout = 10s;

TEST(Watch, ReceiverSeesEachPublicationOnce) {
  auto [tx, rx] = make_watch(std::string("a"));
  EXPECT_EQ(rx.current(), "a");
  EXPECT_FALSE(rx.has_changed());

  EXPECT_TRUE(tx.send("b"));
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.current(), "b");
  EXPECT_TRUE(rx.has_changed()) << "current() does not mark seen";
  EXPECT_EQ(rx.current_and_mark_seen(), "b");
  EXPECT_FALSE(rx.has_changed());

  EXPECT_TRUE(tx.send("b"));
  EXPECT_TRUE(rx.has_changed()) << "an equal value is still a publication";
}

TEST(Watch, CopiesStartWhereTheirSourceStands) {
  auto [tx, rx] = make_watch(0);
  EXPECT_TRUE(tx.send(1));
  // A copy takes its source's mark, so it too sees 1 as unseen, but marking the copy seen leaves
  // rx untouched.
  WatchReceiver<int> copy = rx;
  EXPECT_TRUE(copy.has_changed());
  EXPECT_EQ(copy.current_and_mark_seen(), 1);
  EXPECT_TRUE(rx.has_changed()) << "each receiver keeps its own mark";
}

TEST(Watch, SendReportsWhetherAnyReceiverIsLeft) {
  auto [tx, rx] = make_watch(false);
  auto copy = rx;
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.send(true));
  { auto gone = std::move(copy); }
  EXPECT_FALSE(tx.send(false));
}

TEST(Watch, WaitChangedFor) {
  auto [tx, rx] = make_watch(0);
  EXPECT_EQ(rx.wait_changed_for(1ms), WatchWait::TimedOut);

  std::latch waiting(1);
  // The lambda captures its own copy of rx, so the main rx still has 7 unseen when it is checked
  // below.
  auto changed = std::async(std::launch::async, [&waiting, rx = rx]() mutable {
    waiting.count_down();
    const WatchWait r = rx.wait_changed_for(kTimeout);
    return std::pair(r, rx.has_changed());
  });
  waiting.wait();
  EXPECT_TRUE(tx.send(7));
  ASSERT_EQ(changed.wait_for(kTimeout), std::future_status::ready);
  EXPECT_EQ(changed.get(), std::pair(WatchWait::Changed, false)) << "Changed marks the value seen";

  // An unseen publication is reported before the sender's departure.
  { auto gone = std::move(tx); }
  EXPECT_TRUE(rx.sender_gone());
  EXPECT_EQ(rx.wait_changed_for(kTimeout), WatchWait::Changed);
  EXPECT_EQ(rx.current(), 7);
  // With the publication marked seen, the only thing left to report is the sender's departure.
  EXPECT_EQ(rx.wait_changed_for(kTimeout), WatchWait::SenderGone);
}

}  // namespace
}  // namespace core::concurrency
