#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>

namespace core::concurrency {

// The items [0, count) of one piece of work, taken by whichever threads come for them through one
// shared counter, `run` items at a time, each item exactly once.
//
//   SharedItems items(n);
//   // on helpers:  items.take([&](std::size_t i) { out[i] = decode(in[i]); });
//   // the owner:   items.take(...); items.wait_all();  // then reads `out`
//
// A thread that comes after every item was taken finds nothing and returns at once, without
// calling its function, so a helper may start late and no thread ever waits for a helper to start:
// the owner takes what is left itself, then waits only for items another thread has already taken.
// wait_all returns once every item's call has returned, and everything those calls wrote is then
// visible to the waiting thread.
class SharedItems {
 public:
  explicit SharedItems(std::size_t count, std::size_t run = 1) noexcept : count_(count), run_(std::max<std::size_t>(1, run)) {}
  SharedItems(const SharedItems&) = delete;
  SharedItems& operator=(const SharedItems&) = delete;

  std::size_t count() const noexcept { return count_; }

  // Calls `fn(item)` for items taken until none is left; never waits. Returns whether the item
  // that finished the work last was one of this call's. `fn` must not throw.
  template <typename Fn>
  bool take(Fn&& fn) noexcept {
    std::size_t ran = 0;
    for (std::size_t first = next_.fetch_add(run_, std::memory_order_relaxed); first < count_;
         first = next_.fetch_add(run_, std::memory_order_relaxed)) {
      const std::size_t last = std::min(count_, first + run_);
      for (std::size_t i = first; i < last; ++i) fn(i);
      ran += last - first;
    }
    if (ran == 0) return false;
    if (finished_.fetch_add(ran, std::memory_order_acq_rel) + ran != count_) return false;
    finished_.notify_all();
    return true;
  }

  // Waits until every item's call has returned. Call after take, so that every item not yet
  // finished is in the hands of a thread that is running it.
  void wait_all() const noexcept {
    for (std::size_t seen = finished_.load(std::memory_order_acquire); seen < count_;
         seen = finished_.load(std::memory_order_acquire)) {
      finished_.wait(seen, std::memory_order_acquire);
    }
  }

 private:
  const std::size_t count_;
  const std::size_t run_;
  alignas(64) std::atomic<std::size_t> next_{0};      // the first item of the next run to take
  alignas(64) std::atomic<std::size_t> finished_{0};  // items whose call has returned
};

}  // namespace core::concurrency
