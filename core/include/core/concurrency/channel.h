#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/concurrency/channel_error.h"
#include "core/concurrency/watch.h"

namespace core::concurrency {

// A bounded first-in-first-out channel: many senders, one receiver, at most `capacity` items held.
//
//   auto [tx, rx] = make_channel<Job>(256);
//   tx.try_send(job);                    // never waits: Full or Closed hands the job back
//   tx.send(job);                        // waits for a free slot; fails only when closed
//   tx.send(job, stop_rx);               // the same, and gives up once the stop watch changes
//   while (auto job = rx.receive()) ...  // ends once every sender is gone and the channel is empty
//
// Closing: dropping the Receiver closes the channel at once. Items still held are destroyed, every
// send waiting for a slot wakes and fails with Closed, and every later send fails the same way, so
// no sender ever hangs on a channel nobody reads. Dropping the last Sender lets the receiver take
// what is left and then report Closed.
//
// Thread safety: senders are copyable handles; each copy belongs to one thread at a time and
// different copies may send concurrently. The receiver is move-only and used by one thread.
// Items are moved in and out; none is copied.

// Why a receive ended without an item.
enum class ReceiveEnd : std::uint8_t {
  Closed = 1,  // every sender is gone and no item is left
  Stopped,     // the watched stop signal changed, or its sender is gone
};

template <typename T>
class Sender;
template <typename T>
class Receiver;

namespace detail {

template <typename T>
struct ChannelState final : WakeTarget {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  // WakeTarget::cv wakes the receiver; `not_full` wakes waiting senders. Both use WakeTarget::mu.
  // A watch wakes both: the receiver and the senders may each be watching a stop signal.
  std::condition_variable not_full;
  const std::size_t capacity;
  // Guarded by mu.
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_alive = true;

 protected:
  void notify_waiters() override {
    cv.notify_all();
    not_full.notify_all();
  }
};

// Keeps a channel registered on a watch for the length of one receive.
class ListenerRegistration {
 public:
  ListenerRegistration(WatchCore& watch, std::shared_ptr<WakeTarget> target)
      : watch_(watch), target_(target.get()) {
    watch_.add_listener(std::move(target));
  }
  ListenerRegistration(const ListenerRegistration&) = delete;
  ListenerRegistration& operator=(const ListenerRegistration&) = delete;
  ~ListenerRegistration() { watch_.remove_listener(target_); }

 private:
  WatchCore& watch_;
  const WakeTarget* target_;
};

}  // namespace detail

// The sending side. Copy it to give another thread or task its own sender; the channel stays open
// for receiving while any copy lives.
template <typename T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
  Sender& operator=(const Sender& other) {
    Sender copy(other);
    std::swap(state_, copy.state_);
    return *this;
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    Sender moved(std::move(other));
    std::swap(state_, moved.state_);
    return *this;
  }
  ~Sender() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mu);
      last = --state_->senders == 0;
    }
    if (last) state_->cv.notify_all();
  }

  // Puts `value` at the back, waiting while the channel is full. Fails with Closed, handing the
  // value back, when the receiver is gone before or while it waits.
  [[nodiscard]] std::expected<void, SendError<T>> send(T value) {
    std::unique_lock lock(state_->mu);
    state_->not_full.wait(lock, [&] {
      return !state_->receiver_alive || state_->items.size() < state_->capacity;
    });
    return push_locked(lock, std::move(value));
  }

  // Like send(), and also gives up with Stopped, handing the value back, as soon as `stop` has
  // changed since it was last marked seen (any publication counts) or its sender is gone. On every
  // wake-up the stop signal is looked at first. Does not mark the change seen. `stop` is borrowed
  // for the call.
  template <typename S>
  [[nodiscard]] std::expected<void, SendError<T>> send(T value, const WatchReceiver<S>& stop) {
    detail::WatchCore& watch = *stop.state_;
    // As in Receiver::receive(stop): registered before the first check, which runs under our mutex.
    detail::ListenerRegistration registration(watch, state_);
    std::unique_lock lock(state_->mu);
    for (;;) {
      if (watch.changed_or_gone(stop.seen_)) {
        return std::unexpected(SendError<T>{ChannelErrc::Stopped, std::move(value)});
      }
      if (!state_->receiver_alive || state_->items.size() < state_->capacity) {
        return push_locked(lock, std::move(value));
      }
      state_->not_full.wait(lock);
    }
  }

  // Puts `value` at the back without waiting. Fails with Full when every slot is taken, or Closed
  // when the receiver is gone; either way the value is handed back.
  [[nodiscard]] std::expected<void, SendError<T>> try_send(T value) {
    std::unique_lock lock(state_->mu);
    if (state_->receiver_alive && state_->items.size() >= state_->capacity) {
      return std::unexpected(SendError<T>{ChannelErrc::Full, std::move(value)});
    }
    return push_locked(lock, std::move(value));
  }

  // True when the receiver is gone: every send fails from now on.
  [[nodiscard]] bool is_closed() const {
    std::lock_guard lock(state_->mu);
    return !state_->receiver_alive;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::expected<void, SendError<T>> push_locked(std::unique_lock<std::mutex>& lock, T&& value) {
    if (!state_->receiver_alive) {
      return std::unexpected(SendError<T>{ChannelErrc::Closed, std::move(value)});
    }
    state_->items.push_back(std::move(value));
    lock.unlock();
    state_->cv.notify_one();
    return {};
  }

  std::shared_ptr<detail::ChannelState<T>> state_;  // null only after a move
};

// The receiving side. Move-only; dropping it closes the channel (see above).
template <typename T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    Receiver moved(std::move(other));
    std::swap(state_, moved.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Takes the oldest item, waiting while the channel is empty. Returns Closed once every sender is
  // gone and no item is left.
  [[nodiscard]] std::expected<T, ReceiveEnd> receive() {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
    if (state_->items.empty()) return std::unexpected(ReceiveEnd::Closed);
    return pop_locked(lock);
  }

  // Like receive(), and also ends with Stopped as soon as `stop` has changed since it was last
  // marked seen (any publication counts, whatever its value) or its sender is gone. On every
  // wake-up the stop signal is looked at first, so Stopped wins over items that are waiting. Does
  // not mark the change seen. `stop` is borrowed for the call.
  template <typename S>
  [[nodiscard]] std::expected<T, ReceiveEnd> receive(const WatchReceiver<S>& stop) {
    detail::WatchCore& watch = *stop.state_;
    // Registered before the first check, and the check runs under our mutex, which the watch's wake
    // also takes: a publication lands either before a check or while we sleep, never in between.
    detail::ListenerRegistration registration(watch, state_);
    std::unique_lock lock(state_->mu);
    for (;;) {
      if (watch.changed_or_gone(stop.seen_)) return std::unexpected(ReceiveEnd::Stopped);
      if (!state_->items.empty()) return pop_locked(lock);
      if (state_->senders == 0) return std::unexpected(ReceiveEnd::Closed);
      state_->cv.wait(lock);
    }
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::expected<T, ReceiveEnd> pop_locked(std::unique_lock<std::mutex>& lock) {
    T value = std::move(state_->items.front());
    state_->items.pop_front();
    lock.unlock();
    state_->not_full.notify_one();
    return value;
  }

  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_alive = false;
    }
    // Woken after unlocking.
    state_->not_full.notify_all();
    // No item comes in any more. They are destroyed outside the lock, in case one holds a sender,
    // and one at a time: an empty deque to swap them into would allocate, and a destructor may not.
    for (;;) {
      std::optional<T> item;
      {
        std::lock_guard lock(state_->mu);
        if (state_->items.empty()) break;
        item.emplace(std::move(state_->items.front()));
        state_->items.pop_front();
      }
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;  // null only after a move
};

// Creates a channel holding at most `capacity` items; 0 is taken as 1, so a send can always
// complete once the receiver takes an item.
template <typename T>
[[nodiscard]] std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(std::max<std::size_t>(capacity, 1));
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace core::concurrency
