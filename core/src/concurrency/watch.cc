#include "core/concurrency/watch.h"

#include <algorithm>

namespace core::concurrency::detail {

void WakeTarget::wake() {
  // Taking the mutex orders this wake after any check a waiter made under it; see the header.
  { std::lock_guard lock(mu); }
  notify_waiters();
}

bool WatchCore::changed_or_gone(std::uint64_t seen_version) const {
  std::lock_guard lock(mu_);
  return version_ != seen_version || !sender_alive_;
}

bool WatchCore::changed(std::uint64_t seen_version) const {
  std::lock_guard lock(mu_);
  return version_ != seen_version;
}

bool WatchCore::sender_gone() const {
  std::lock_guard lock(mu_);
  return !sender_alive_;
}

void WatchCore::add_listener(std::shared_ptr<WakeTarget> target) {
  std::lock_guard lock(mu_);
  listeners_.push_back(std::move(target));
}

void WatchCore::remove_listener(const WakeTarget* target) {
  std::lock_guard lock(mu_);
  const auto it = std::find_if(listeners_.begin(), listeners_.end(),
                               [target](const auto& l) { return l.get() == target; });
  if (it != listeners_.end()) listeners_.erase(it);
}

void WatchCore::add_receiver() {
  std::lock_guard lock(mu_);
  ++receivers_;
}

void WatchCore::remove_receiver() {
  std::lock_guard lock(mu_);
  --receivers_;
}

void WatchCore::close() {
  std::unique_lock lock(mu_);
  sender_alive_ = false;
  notify_all_and_unlock(lock);
}

WatchWait WatchCore::wait_changed_for(std::uint64_t& seen_version,
                                      std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, timeout,
                    [&] { return version_ != seen_version || !sender_alive_; });
  if (version_ != seen_version) {
    seen_version = version_;
    return WatchWait::Changed;
  }
  return sender_alive_ ? WatchWait::TimedOut : WatchWait::SenderGone;
}

void WatchCore::notify_all_and_unlock(std::unique_lock<std::mutex>& lock) {
  std::size_t next = listeners_.size();
  lock.unlock();
  changed_.notify_all();
  // Each listener is woken outside mu_ (lock order in the header), its handle taken under mu_ one at
  // a time: a copy of the list would allocate, and a sender's destructor comes here. From the last
  // one down, a listener that leaves meanwhile moves no other one past `next` unwoken; one added
  // meanwhile has seen the change already.
  for (;;) {
    std::shared_ptr<WakeTarget> target;
    {
      std::lock_guard again(mu_);
      next = std::min(next, listeners_.size());
      if (next == 0) return;
      target = listeners_[--next];
    }
    target->wake();
  }
}

}  // namespace core::concurrency::detail
