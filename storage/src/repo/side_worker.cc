#include "repo/side_worker.h"

#include <chrono>
#include <exception>
#include <utility>

#include "core/log/fatal.h"

namespace storage::repo {

SideWorker::SideWorker() {
  thread_ = core::concurrency::spawn_thread([this] { loop(); });
  // A thread task that has already ended never started: the loop only ends when told to stop.
  inline_ = thread_.wait_for(std::chrono::nanoseconds(0));
}

SideWorker::~SideWorker() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.wait();
}

void SideWorker::start(std::function<void()> job) {
  if (inline_) {
    job();
    return;
  }
  {
    std::lock_guard lock(mu_);
    job_ = std::move(job);
    running_ = true;
  }
  cv_.notify_all();
}

void SideWorker::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return !running_; });
}

void SideWorker::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return running_ || stop_; });
    if (running_) {
      std::function<void()> job = std::move(job_);
      lock.unlock();
      try {
        job();
      } catch (const std::exception& e) {
        // Memory ran out: the job is left undone, as when it fails, and its caller's wait returns.
        core::log::warn_plain("storage::repo", "side worker job not done", {{"error", e.what()}});
      }
      job = nullptr;
      lock.lock();
      running_ = false;
      cv_.notify_all();
      continue;
    }
    return;
  }
}

}  // namespace storage::repo
