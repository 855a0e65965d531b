/*
 * Tests a bounded channel that any number of Sender copies feed and one Receiver drains, together
 * with a watch used as a stop signal. Dropping the receiver closes the channel for every send and
 * destroys the items it held. Dropping the last sender lets the receiver take what is left and
 * then end with Closed. A send that fails hands its value back inside the error, so the caller can
 * retry without losing it. Blocking calls run on run_async threads, and ready waits at most
 * kTimeout, so a lost wake-up fails a test instead of hanging it.
 */
#include "core/concurrency/channel.h"

#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/concurrency/watch.h"

namespace core::concurrency {
namespace {

using namespace std::chrono_literals;
// Only an upper bound on a hang; a passing test returns well before it.
constexpr auto kTimeout = 10s;

// Runs `fn` on its own thread; the test waits for the result with kTimeout.
template <typename Fn>
auto run_async(Fn fn) {
  // launch::async forces a new thread, so a blocking call does not run deferred inside get() on
  // the test's own thread.
  return std::async(std::launch::async, std::move(fn));
}

template <typename F>
bool ready(F& future) {
  return future.wait_for(kTimeout) == std::future_status::ready;
}

TEST(Channel, DeliversInOrderAndTrySendReportsFullWithTheValue) {
  // unique_ptr items cannot be copied, so getting 3 back shows the failed try_send moved the value
  // into its error.
  auto [tx, rx] = make_channel<std::unique_ptr<int>>(2);
  ASSERT_TRUE(tx.try_send(std::make_unique<int>(1)));
  ASSERT_TRUE(tx.try_send(std::make_unique<int>(2)));
  auto full = tx.try_send(std::make_unique<int>(3));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().code, ChannelErrc::Full);
  EXPECT_EQ(*full.error().value, 3);
  EXPECT_EQ(message(full.error()), "no available capacity");

  EXPECT_EQ(**rx.receive(), 1);
  // The value handed back by the Full error is sent again once the receive has made room.
  ASSERT_TRUE(tx.try_send(std::move(full.error().value)));
  EXPECT_EQ(**rx.receive(), 2);
  EXPECT_EQ(**rx.receive(), 3);
}

TEST(Channel, CapacityZeroHoldsOneItem) {
  auto [tx, rx] = make_channel<int>(0);
  // Capacity 0 still buffers one item; only a second try_send finds the channel Full.
  ASSERT_TRUE(tx.try_send(1));
  EXPECT_EQ(tx.try_send(2).error().code, ChannelErrc::Full);
}

TEST(Channel, DroppingTheReceiverClosesForEverySend) {
  auto [tx, rx] = make_channel<std::shared_ptr<int>>(4);
  auto held = std::make_shared<int>(7);
  ASSERT_TRUE(tx.try_send(held));
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  // Receiver and test held the only two references, so a count of 1 means the item buffered in the
  // channel was destroyed.
  EXPECT_EQ(held.use_count(), 1) << "items still held are destroyed with the receiver";

  auto failed = tx.try_send(std::make_shared<int>(8));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, ChannelErrc::Closed);
  EXPECT_EQ(*failed.error().value, 8);
  EXPECT_EQ(message(failed.error()), "channel closed");
  // A blocking send fails at once on a closed channel rather than waiting.
  EXPECT_EQ(tx.send(std::make_shared<int>(9)).error().code, ChannelErrc::Closed);
}

TEST(Channel, DroppingTheReceiverWakesABlockedSend) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  std::latch started(1);
  auto blocked = run_async([&started, tx = tx]() mutable {
    started.count_down();
    return tx.send(2);
  });
  // The latch only shows the thread started; send may or may not be waiting yet, and either way it
  // must end with Closed.
  started.wait();
  { auto gone = std::move(rx); }
  ASSERT_TRUE(ready(blocked));
  auto r = blocked.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ChannelErrc::Closed);
  EXPECT_EQ(r.error().value, 2);
}

TEST(Channel, ABlockedSendCompletesWhenTheReceiverMakesRoom) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  auto blocked = run_async([tx = tx]() mutable { return tx.send(2); });
  EXPECT_EQ(*rx.receive(), 1);
  EXPECT_EQ(*rx.receive(), 2);
  ASSERT_TRUE(ready(blocked));
  EXPECT_TRUE(blocked.get());
}

TEST(Channel, DroppingTheLastSenderLetsTheReceiverDrainThenEnd) {
  auto [tx, rx] = make_channel<int>(4);
  Sender<int> copy = tx;
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(copy.try_send(2));
  { auto gone = std::move(tx); }
  auto last = run_async([copy = std::move(copy)]() mutable { return copy.send(3); });
  ASSERT_TRUE(ready(last));
  ASSERT_TRUE(last.get());  // the async task's copy is gone now too

  EXPECT_EQ(*rx.receive(), 1);
  EXPECT_EQ(*rx.receive(), 2);
  EXPECT_EQ(*rx.receive(), 3);
  // Runs on its own thread so that a receive missing the close fails by timeout instead of
  // blocking the test.
  auto end = run_async([&rx] { return rx.receive(); });
  ASSERT_TRUE(ready(end));
  EXPECT_EQ(end.get().error(), ReceiveEnd::Closed);
}

TEST(Channel, ManySendersOneReceiverLoseNothing) {
  constexpr int kSenders = 4;
  // 8000 items through 8 slots force senders to block; sender s sends s*2000 to s*2000+1999, so v
  // / 2000 identifies it.
  constexpr int kPerSender = 2000;
  auto [tx, rx] = make_channel<int>(8);
  std::vector<std::jthread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([tx = tx, s]() mutable {
      for (int i = 0; i < kPerSender; ++i) {
        // Alternate both kinds of send; a full try_send falls back to a waiting one.
        auto r = tx.try_send(s * kPerSender + i);
        if (!r) {
          ASSERT_TRUE(tx.send(std::move(r.error().value)));
        }
      }
    });
  }
  { auto gone = std::move(tx); }
  auto drained = run_async([&rx] {
    std::vector<int> last(kSenders, -1);
    long long count = 0;
    while (auto v = rx.receive()) {
      const int s = *v / kPerSender;
      EXPECT_GT(*v, last[s]) << "items of one sender arrive in order";
      last[s] = *v;
      ++count;
    }
    return count;
  });
  ASSERT_TRUE(ready(drained));
  // Receive returned 8000 items before ending, so no item was lost or duplicated.
  EXPECT_EQ(drained.get(), kSenders * kPerSender);
}

// A receive watching a stop signal, blocked on an empty channel, and how it ends.
class ChannelStop : public ::testing::Test {
 protected:
  std::pair<Sender<int>, Receiver<int>> channel = make_channel<int>(4);
  std::pair<WatchSender<bool>, WatchReceiver<bool>> stop = make_watch(false);

  auto receive_async() {
    // Receives on the channel while watching stop.second; an empty channel leaves it blocked until
    // an item arrives, the channel closes or a stop is seen.
    return run_async([this] { return channel.second.receive(stop.second); });
  }
};

TEST_F(ChannelStop, PublishingWakesABlockedReceive) {
  auto r = receive_async();
  EXPECT_TRUE(stop.first.send(true));
  ASSERT_TRUE(ready(r));
  EXPECT_EQ(r.get().error(), ReceiveEnd::Stopped);
}

TEST_F(ChannelStop, DroppingTheStopSenderWakesABlockedReceive) {
  auto r = receive_async();
  { auto gone = std::move(stop.first); }
  ASSERT_TRUE(ready(r));
  EXPECT_EQ(r.get().error(), ReceiveEnd::Stopped);
}

TEST_F(ChannelStop, ItemsAndClosingStillEndTheReceive) {
  ASSERT_TRUE(channel.first.try_send(5));
  EXPECT_EQ(*channel.second.receive(stop.second), 5);
  { auto gone = std::move(channel.first); }
  auto r = receive_async();
  ASSERT_TRUE(ready(r));
  EXPECT_EQ(r.get().error(), ReceiveEnd::Closed);
}

TEST_F(ChannelStop, StopIsCheckedBeforeWaitingItemsUntilMarkedSeen) {
  ASSERT_TRUE(channel.first.try_send(5));
  // Publishing false, the value already held, still counts as a change.
  EXPECT_TRUE(stop.first.send(false));  // any publication is a change
  // The unseen change is checked before the waiting item, so the receive ends with Stopped and the
  // item stays queued.
  EXPECT_EQ(channel.second.receive(stop.second).error(), ReceiveEnd::Stopped);
  // Reads false and marks it seen, so the next receive delivers the item.
  EXPECT_FALSE(stop.second.current_and_mark_seen());
  EXPECT_EQ(*channel.second.receive(stop.second), 5);
}

// A send watching a stop signal, blocked on a full channel: room, a closed channel and the stop
// each end it.
TEST(ChannelStopSend, RoomClosingOrStopEndsABlockedSend) {
  enum class End : std::uint8_t { Room, Closed, Published, StopDropped };
  for (const End end : {End::Room, End::Closed, End::Published, End::StopDropped}) {
    SCOPED_TRACE(static_cast<int>(end));
    auto [tx, rx] = make_channel<int>(1);
    auto [stop_tx, stop_rx] = make_watch(false);
    ASSERT_TRUE(tx.try_send(1));
    std::latch started(1);
    auto blocked = run_async([&started, &stop_rx, tx = tx]() mutable {
      started.count_down();
      return tx.send(2, stop_rx);
    });
    started.wait();
    switch (end) {
      // Taking item 1 frees the one slot, so the blocked send completes and 2 follows.
      case End::Room: EXPECT_EQ(*rx.receive(), 1); break;
      case End::Closed: { auto gone = std::move(rx); } break;
      case End::Published: EXPECT_TRUE(stop_tx.send(true)); break;
      case End::StopDropped: { auto gone = std::move(stop_tx); } break;
    }
    ASSERT_TRUE(ready(blocked));
    auto r = blocked.get();
    if (end == End::Room) {
      EXPECT_TRUE(r);
      EXPECT_EQ(*rx.receive(), 2);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().value, 2) << "the value is handed back";
    // A closed receiver gives Closed; a published stop and a dropped watch sender both give
    // Stopped.
    EXPECT_EQ(r.error().code, end == End::Closed ? ChannelErrc::Closed : ChannelErrc::Stopped);
  }
  auto [tx, rx] = make_channel<int>(1);
  auto [stop_tx, stop_rx] = make_watch(false);
  // The stop is already published before the send begins, and the empty slot does not override it.
  EXPECT_TRUE(stop_tx.send(true));
  const auto stopped = tx.send(3, stop_rx);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(message(stopped.error()), "send stopped") << "a stop seen before waiting wins over free room";
}

TEST(ChannelStopRace, NoWakeUpIsLostWhenStopRacesTheWait) {
  for (int round = 0; round < 200; ++round) {
    auto [tx, rx] = make_channel<int>(1);
    auto [stop_tx, stop_rx] = make_watch(false);
    // Both threads pass the latch together, so the stop lands at varied points of the receive's
    // check-then-wait across 200 rounds.
    std::latch go(2);
    auto r = run_async([&] {
      go.arrive_and_wait();
      return rx.receive(stop_rx);
    });
    go.arrive_and_wait();
    EXPECT_TRUE(stop_tx.send(true));
    if (!ready(r)) {
      { auto gone = std::move(tx); }  // let the stuck receive end before failing
      FAIL() << "receive missed the stop in round " << round;
    }
    ASSERT_EQ(r.get().error(), ReceiveEnd::Stopped);
  }
}

TEST(ChannelStopRace, NoWakeUpIsLostWhenStopRacesABlockedSend) {
  for (int round = 0; round < 200; ++round) {
    auto [tx, rx] = make_channel<int>(1);
    auto [stop_tx, stop_rx] = make_watch(false);
    ASSERT_TRUE(tx.try_send(1));
    std::latch go(2);
    auto s = run_async([&, tx = tx]() mutable {
      go.arrive_and_wait();
      return tx.send(2, stop_rx);
    });
    go.arrive_and_wait();
    EXPECT_TRUE(stop_tx.send(true));
    if (!ready(s)) {
      { auto gone = std::move(rx); }  // let the stuck send end before failing
      FAIL() << "send missed the stop in round " << round;
    }
    ASSERT_EQ(s.get().error().code, ChannelErrc::Stopped);
  }
}

}  // namespace
}  // namespace core::concurrency
