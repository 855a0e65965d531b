/*
 * Lets one thread wait for a task's outcome. The task stores its result in a TaskState under a
 * mutex and wakes any waiters. A JoinHandle waits on that state and then joins the task's thread.
 * A handle without state reports Cancelled from join and counts as finished for wait and wait_for.
 */
#include "core/concurrency/join_handle.h"

namespace core::concurrency {

std::string_view text(JoinErrc code) noexcept {
  switch (code) {
    case JoinErrc::Failed:
      return "task failed: ";
    case JoinErrc::Cancelled:
      return "task was cancelled";
  }
  return "unknown join error";
}

// The Failed text ends in ": ", so the inner detail follows it directly.
std::string message(const JoinError& e) {
  std::string out(text(e.code));
  out += e.inner;
  return out;
}

namespace detail {

void TaskState::finish(std::expected<void, JoinError> outcome) {
  {
    std::lock_guard lock(mu_);
    // Only the first outcome counts; later finish calls change nothing and wake nobody.
    if (outcome_) return;
    outcome_ = std::move(outcome);
  }
  done_.notify_all();
}

std::expected<void, JoinError> TaskState::wait() {
  std::unique_lock lock(mu_);
  done_.wait(lock, [&] { return outcome_.has_value(); });
  return *outcome_;
}

void TaskState::wait_finished() noexcept {
  std::unique_lock lock(mu_);
  done_.wait(lock, [&] { return outcome_.has_value(); });
}

bool TaskState::wait_for(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  return done_.wait_for(lock, timeout, [&] { return outcome_.has_value(); });
}

std::expected<void, JoinError> failed(std::string what) {
  return std::unexpected(JoinError{JoinErrc::Failed, std::move(what)});
}

}  // namespace detail

std::expected<void, JoinError> JoinHandle::join() {
  if (!state_) return std::unexpected(JoinError{JoinErrc::Cancelled, {}});
  std::expected<void, JoinError> outcome = state_->wait();
  // The outcome is set as the task's last step; joining also waits for the thread to exit.
  if (thread_.joinable()) thread_.join();
  return outcome;
}

void JoinHandle::wait() noexcept {
  if (!state_) return;
  state_->wait_finished();
  if (thread_.joinable()) thread_.join();
}

bool JoinHandle::wait_for(std::chrono::nanoseconds timeout) {
  if (!state_) return true;
  // The thread is not joined here, so true means the outcome is set, not that the thread has
  // exited.
  return state_->wait_for(timeout);
}

}  // namespace core::concurrency
