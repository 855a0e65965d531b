#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace core::concurrency {

// A counting semaphore: at most `count` holders at a time; acquire waits until a permit is free.
// Built on a mutex and a condition variable. Motivation: libstdc++ 12's std::counting_semaphore
// can lose a wakeup under contention (its release notifies only when the count was 0, while a
// waiter that lost a race for the last permit goes to sleep on a count it read as 0), leaving a
// waiter asleep for good with permits free.
// Thread-safe.
class Permits {
 public:
  explicit Permits(std::size_t count) : available_(count) {}

  Permits(const Permits&) = delete;
  Permits& operator=(const Permits&) = delete;

  // Takes a permit, waiting as long as none is free.
  void acquire() {
    std::unique_lock lock(mu_);
    freed_.wait(lock, [this] { return available_ > 0; });
    --available_;
  }

  // Gives back a permit taken by acquire and wakes one waiter.
  void release() {
    {
      std::lock_guard lock(mu_);
      ++available_;
    }
    freed_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  // Guarded by mu_.
  std::size_t available_;
};

}  // namespace core::concurrency
