/*
 * Checks how JoinHandle reports a task's end, both for tasks on a shared pool and for tasks on a
 * dedicated thread. It covers a normal return, a thrown exception and a task its pool destroyed
 * without running it. It also checks what dropping each kind of handle does.
 */
#include "core/concurrency/join_handle.h"

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>

#include <gtest/gtest.h>

namespace core::concurrency {
namespace {

using namespace std::chrono_literals;
constexpr auto kTimeout = 10s;

void returns() {}
void throws_runtime_error() { throw std::runtime_error("boom"); }
void throws_int() { throw 42; }

JoinHandle on_pool(void (*fn)()) { return spawn(shared_pool(), fn); }
JoinHandle on_thread(void (*fn)()) { return spawn_thread(fn); }

TEST(JoinHandle, ReportsHowTheTaskEnded) {
  struct Case {
    const char* name;
    JoinHandle (*spawner)(void (*)());
    void (*body)();
    const char* error;  // nullptr: normal end
  };
  constexpr Case kCases[] = {
      {"pool, returns", on_pool, returns, nullptr},
      {"pool, std exception", on_pool, throws_runtime_error, "task failed: boom"},
      {"pool, other exception", on_pool, throws_int, "task failed: unknown exception"},
      {"thread, returns", on_thread, returns, nullptr},
      {"thread, std exception", on_thread, throws_runtime_error, "task failed: boom"},
      {"thread, other exception", on_thread, throws_int, "task failed: unknown exception"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    JoinHandle h = c.spawner(c.body);
    // Waiting first with a bound turns a task that never ends into a failure, instead of a join
    // that blocks forever.
    ASSERT_TRUE(h.wait_for(kTimeout));
    // Joining twice must give the same outcome, so the result is kept rather than handed out once.
    for (int again = 0; again < 2; ++again) {
      const auto r = h.join();
      if (c.error == nullptr) {
        EXPECT_TRUE(r);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, JoinErrc::Failed);
        // A std::exception adds its what() text after "task failed: "; a thrown value that is not
        // a std::exception, like the int here, reads "unknown exception".
        EXPECT_EQ(message(r.error()), c.error);
      }
    }
  }
}

TEST(JoinHandle, CapturesAreGoneWhenJoinReturns) {
  for (bool thread : {false, true}) {
    SCOPED_TRACE(thread ? "thread" : "pool");
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> observer = token;
    auto body = [t = std::move(token)] {};
    JoinHandle h = thread ? spawn_thread(std::move(body)) : spawn(shared_pool(), std::move(body));
    ASSERT_TRUE(h.wait_for(kTimeout));
    ASSERT_TRUE(h.join());
    // The lambda held the last strong reference, so an expired observer shows the task's state was
    // destroyed before join returned.
    EXPECT_TRUE(observer.expired());
  }
}

TEST(JoinHandle, TaskDroppedByItsPoolIsCancelled) {
  std::optional<asio::thread_pool> pool(std::in_place, 1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch running(1);
  JoinHandle blocker = spawn(*pool, [&running, released] {
    running.count_down();
    (void)released.wait_for(kTimeout);
  });
  // With the pool's one thread busy in the blocker, the next task is sure to sit in the queue.
  running.wait();
  JoinHandle queued = spawn(*pool, [] {});
  pool->stop();
  // Set only after stop, so the freed thread cannot go on to run the queued task.
  release.set_value();
  pool.reset();  // joins the thread and destroys what never ran

  EXPECT_TRUE(blocker.join());
  const auto r = queued.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, JoinErrc::Cancelled);
  EXPECT_EQ(message(r.error()), "task was cancelled");
  EXPECT_EQ(JoinHandle().join().error().code, JoinErrc::Cancelled);
}

TEST(JoinHandle, DroppingAThreadHandleJoinsAndAPoolHandleDetaches) {
  std::atomic<bool> done = false;
  {
    std::latch go(1);
    JoinHandle h = spawn_thread([&] {
      go.wait();
      done = true;
    });
    go.count_down();
  }
  EXPECT_TRUE(done);

  std::promise<void> ran;
  std::future<void> ran_future = ran.get_future();
  { JoinHandle h = spawn(shared_pool(), [&ran] { ran.set_value(); }); }
  // The handle was dropped at once, yet the task still ran: dropping a pool handle does not cancel
  // its task.
  EXPECT_EQ(ran_future.wait_for(kTimeout), std::future_status::ready);
}

}  // namespace
}  // namespace core::concurrency
