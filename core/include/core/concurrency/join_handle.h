#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace core::concurrency {

// Spawned tasks and their join handles.
//
//   JoinHandle h = spawn(shared_pool(), [tx] { ... });  // a short task on the shared pool
//   JoinHandle w = spawn_thread([rx, stop] { ... });    // a task as long-lived as the runtime
//   if (auto r = w.join(); !r) log(message(r.error()));
//
// A task is any callable taking no arguments; its result is dropped. Our own code throws nothing,
// but a library throw that escapes a task is caught at the task's edge and reported by `join` with
// its what() text, instead of ending the process. The callable and everything it captured are
// destroyed before `join` returns.

enum class JoinErrc : std::uint8_t {
  Failed = 1,  // an exception escaped the task; inner: its what() text
  Cancelled,   // the task never ran: its pool shut down first, or the handle is empty
};

// The one table of fixed texts: "task failed: ", "task was cancelled".
std::string_view text(JoinErrc code) noexcept;

struct JoinError {
  JoinErrc code;
  std::string inner;  // Failed: the exception's what() text; otherwise empty
};

std::string message(const JoinError& e);  // text(e.code) + e.inner

namespace detail {

// A task's outcome, set once by whoever finishes first (the task, or the pool dropping it unrun).
class TaskState {
 public:
  void finish(std::expected<void, JoinError> outcome);
  [[nodiscard]] std::expected<void, JoinError> wait();
  void wait_finished() noexcept;
  [[nodiscard]] bool wait_for(std::chrono::nanoseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable done_;
  std::optional<std::expected<void, JoinError>> outcome_;  // Guarded by mu_.
};

std::expected<void, JoinError> failed(std::string what);

// Runs the callable once and reports to its TaskState. Destroyed without having run (the pool shut
// down first) it reports Cancelled.
template <typename Fn>
class Task {
 public:
  Task(std::shared_ptr<TaskState> state, Fn fn) : state_(std::move(state)), fn_(std::move(fn)) {}
  Task(Task&&) noexcept = default;  // leaves the source without a state: it reports nothing
  Task& operator=(Task&&) = delete;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (state_) state_->finish(std::unexpected(JoinError{JoinErrc::Cancelled, {}}));
  }

  void operator()() {
    std::shared_ptr<TaskState> state = std::move(state_);
    std::expected<void, JoinError> outcome;
    try {
      std::invoke(*fn_);
    } catch (const std::exception& e) {
      outcome = failed(e.what());
    } catch (...) {
      outcome = failed("unknown exception");
    }
    // The captures go before the joiner learns the outcome, so it never races their destructors.
    fn_.reset();
    state->finish(std::move(outcome));
  }

 private:
  std::shared_ptr<TaskState> state_;
  std::optional<Fn> fn_;
};

}  // namespace detail

// The handle of one spawned task. Move-only.
//
// Dropping the handle of a pool task detaches it: the task runs on and its outcome is discarded.
// Dropping the handle of a thread task joins the thread, blocking until the task ends, so drop
// whatever tells the task to end (a stop watch's sender, a channel's last sender) first.
// Not thread-safe: one thread joins.
class JoinHandle {
 public:
  // An empty handle; `join` reports Cancelled.
  JoinHandle() = default;
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;  // joins a thread task held before
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;
  ~JoinHandle() = default;

  // Waits for the task to end. Returns success when it returned normally, Failed with the exception
  // text when an exception escaped it, Cancelled when it never ran. May be called again and gives
  // the same outcome.
  [[nodiscard]] std::expected<void, JoinError> join();

  // Waits for the task to end, as join does, without its outcome: for a destructor, which has no one
  // to report it to and may not allocate (join copies the outcome's text).
  void wait() noexcept;

  // Waits at most `timeout` for the task to end; true when it has ended (join then returns at once).
  [[nodiscard]] bool wait_for(std::chrono::nanoseconds timeout);

 private:
  template <typename Fn>
  friend JoinHandle spawn(asio::thread_pool& pool, Fn&& fn);
  template <typename Fn>
  friend JoinHandle spawn_thread(Fn&& fn);

  explicit JoinHandle(std::shared_ptr<detail::TaskState> state, std::jthread thread = {})
      : state_(std::move(state)), thread_(std::move(thread)) {}

  std::shared_ptr<detail::TaskState> state_;
  std::jthread thread_;  // a thread task's thread; joined on join() or on drop
};

// The process-wide pool for short and blocking tasks: max(4, hardware threads) threads, started by
// start_shared_pool or on first use. A task that blocks holds one of its threads while it waits, so
// a pool task must never wait for another pool task. At process exit the pool runs no further
// queued task (their handles report Cancelled) and waits for the running ones. Used before
// start_shared_pool succeeded, it starts its threads itself, and when they cannot all start it ends
// the process (status 1) after an error line: every caller would wait on it.
asio::thread_pool& shared_pool();

// Starts the shared pool's threads unless they run already. A program calls it before anything else
// uses the pool, so that a pool that cannot have its threads fails there. Error: the system's error
// for the first thread that could not start (EAGAIN when the process may have no more threads or
// memory for their stacks, ENOMEM), after an error line naming how many threads started; the
// threads that did start are stopped and joined, nothing waits on them, and the pool must not be
// used: the caller ends the process. Thread-safe; a failed start stays failed.
[[nodiscard]] std::expected<void, std::error_code> start_shared_pool();

// Runs `fn` on `pool`. The handle may be dropped at once to detach the task.
template <typename Fn>
JoinHandle spawn(asio::thread_pool& pool, Fn&& fn) {
  auto state = std::make_shared<detail::TaskState>();
  asio::post(pool, detail::Task<std::decay_t<Fn>>(state, std::forward<Fn>(fn)));
  return JoinHandle(std::move(state));
}

// Runs `fn` on a thread of its own, for a task that lives as long as the runtime (the extraction
// worker). When no thread can be started, the task never runs and the handle reports Cancelled.
template <typename Fn>
[[nodiscard]] JoinHandle spawn_thread(Fn&& fn) {
  auto state = std::make_shared<detail::TaskState>();
  std::jthread thread;
  try {
    thread = std::jthread(detail::Task<std::decay_t<Fn>>(state, std::forward<Fn>(fn)));
  } catch (const std::system_error&) {
    state->finish(std::unexpected(JoinError{JoinErrc::Cancelled, {}}));
  }
  return JoinHandle(std::move(state), std::move(thread));
}

}  // namespace core::concurrency
