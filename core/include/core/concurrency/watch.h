#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace core::concurrency {

// A watched single value: one sender publishes, any number of receivers read the latest value and
// learn whether it changed since they last looked, or that the sender is gone. The stop signal of
// long-lived tasks is a `bool` watch created false:
//
//   auto [stop_tx, stop_rx] = make_watch(false);
//   spawn_thread([rx = stop_rx] { ... rx.has_changed() ... });
//   stop_tx.send(true);  // every waiting receiver wakes, and so does a channel receive watching it
//
// Every receiver starts having seen the value current when it was made (a copy starts where its
// source stands). "Changed" counts publications, not values: publishing an equal value is a change.
//
// Thread safety: the sender and each receiver belong to one thread at a time; different threads
// use different receivers (copy one per thread). All of them may be used concurrently.

template <typename T>
class WatchSender;
template <typename T>
class WatchReceiver;
template <typename T>
class Receiver;
template <typename T>
class Sender;

// Outcome of `WatchReceiver::wait_changed_for`.
enum class WatchWait : std::uint8_t {
  Changed = 1,  // a value was published that this receiver had not seen; it is now marked seen
  SenderGone,   // the sender was dropped and every published value has been seen
  TimedOut,     // neither happened within the timeout
};

namespace detail {

// Something to wake when a watch changes or its sender goes: a mutex and the condition variable its
// waiters sleep on. Waiters check the watch while holding `mu`, so `wake` takes `mu` once before
// notifying: a waiter is then either past its check (and sees the change) or already asleep.
struct WakeTarget {
  std::mutex mu;
  std::condition_variable cv;

  virtual ~WakeTarget() = default;
  void wake();

 protected:
  // Wakes everyone who waits under `mu`: those on `cv`, and on any other condition of the target.
  virtual void notify_waiters() { cv.notify_all(); }
};

// The part of a watch's shared state that does not depend on the value type.
// Lock order: a waiter may take `mu_` while holding a WakeTarget's `mu`; `mu_` is never held while a
// WakeTarget's `mu` is taken (listeners are woken after `mu_` is released).
class WatchCore {
 public:
  WatchCore() = default;
  WatchCore(const WatchCore&) = delete;
  WatchCore& operator=(const WatchCore&) = delete;

  // True when a value newer than `seen_version` was published, or the sender is gone.
  [[nodiscard]] bool changed_or_gone(std::uint64_t seen_version) const;
  [[nodiscard]] bool changed(std::uint64_t seen_version) const;
  [[nodiscard]] bool sender_gone() const;

  // `target` is woken on every publication and when the sender goes, until removed. The watch keeps
  // it alive while registered.
  void add_listener(std::shared_ptr<WakeTarget> target);
  void remove_listener(const WakeTarget* target);

  void add_receiver();
  void remove_receiver();

  // Called by the sender when it goes: wakes every waiter and listener.
  void close();

  // Waits until a value newer than `seen_version` is published or the sender goes, for at most
  // `timeout`. On Changed, `seen_version` becomes the current version.
  [[nodiscard]] WatchWait wait_changed_for(std::uint64_t& seen_version,
                                           std::chrono::nanoseconds timeout);

 protected:
  // Wakes every waiter and listener; `lock` holds `mu_` and is released first.
  void notify_all_and_unlock(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mu_;
  std::condition_variable changed_;
  // Guarded by mu_.
  std::uint64_t version_ = 0;  // number of publications
  bool sender_alive_ = true;
  std::size_t receivers_ = 0;
  std::vector<std::shared_ptr<WakeTarget>> listeners_;
};

template <typename T>
class WatchState final : public WatchCore {
 public:
  explicit WatchState(T initial) : value_(std::move(initial)) {}

  // Stores `value` as a new publication. Returns false, storing nothing, when no receiver is left.
  bool publish(T value) {
    std::unique_lock lock(mu_);
    if (receivers_ == 0) return false;
    value_ = std::move(value);
    ++version_;
    notify_all_and_unlock(lock);
    return true;
  }

  T current() const {
    std::lock_guard lock(mu_);
    return value_;
  }

  // The current value and its version, read together.
  std::pair<T, std::uint64_t> current_with_version() const {
    std::lock_guard lock(mu_);
    return {value_, version_};
  }

  std::uint64_t version() const {
    std::lock_guard lock(mu_);
    return version_;
  }

 private:
  T value_;  // Guarded by mu_.
};

}  // namespace detail

// The publishing side. Move-only; dropping it closes the watch: receivers then report SenderGone
// and channel receives that watch it end with ReceiveEnd::Stopped.
template <typename T>
class WatchSender {
 public:
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { close(); }

  // Publishes `value` and wakes every waiting receiver and watching channel receive. Returns true
  // when at least one receiver is left; otherwise nothing is published and it returns false.
  bool send(T value) { return state_->publish(std::move(value)); }

 private:
  template <typename U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);

  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

  void close() {
    if (state_) state_->close();
    state_.reset();
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

// A reading side. Copyable: a copy is another receiver that starts where its source stands.
template <typename T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) {
    state_->add_receiver();
  }
  WatchReceiver& operator=(const WatchReceiver& other) {
    WatchReceiver copy(other);
    swap(copy);
    return *this;
  }
  WatchReceiver(WatchReceiver&& other) noexcept
      : state_(std::move(other.state_)), seen_(other.seen_) {}
  WatchReceiver& operator=(WatchReceiver&& other) noexcept {
    WatchReceiver moved(std::move(other));
    swap(moved);
    return *this;
  }
  ~WatchReceiver() {
    if (state_) state_->remove_receiver();
  }

  // The latest published value (or the initial one); does not mark it seen.
  [[nodiscard]] T current() const { return state_->current(); }

  // The latest value, now marked seen: `has_changed` is false until the next publication.
  [[nodiscard]] T current_and_mark_seen() {
    auto [value, version] = state_->current_with_version();
    seen_ = version;
    return value;
  }

  // True when a value was published that this receiver has not marked seen.
  [[nodiscard]] bool has_changed() const { return state_->changed(seen_); }

  // True when the sender has been dropped. Values published before stay readable.
  [[nodiscard]] bool sender_gone() const { return state_->sender_gone(); }

  // Waits at most `timeout` for a publication this receiver has not seen. Returns Changed (and marks
  // it seen) when there is one, even if the sender went afterwards; SenderGone when the sender is
  // dropped and nothing unseen is left; TimedOut otherwise.
  [[nodiscard]] WatchWait wait_changed_for(std::chrono::nanoseconds timeout) {
    return state_->wait_changed_for(seen_, timeout);
  }

 private:
  template <typename U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
  template <typename U>
  friend class Receiver;
  template <typename U>
  friend class Sender;

  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state)
      : state_(std::move(state)), seen_(state_->version()) {
    state_->add_receiver();
  }

  void swap(WatchReceiver& other) noexcept {
    std::swap(state_, other.state_);
    std::swap(seen_, other.seen_);
  }

  std::shared_ptr<detail::WatchState<T>> state_;  // null only after a move
  std::uint64_t seen_ = 0;                        // the last version this receiver marked seen
};

// Creates a watch holding `initial`, with one sender and one receiver.
template <typename T>
[[nodiscard]] std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(state), WatchReceiver<T>(state)};
}

}  // namespace core::concurrency
