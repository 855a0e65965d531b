#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "core/concurrency/join_handle.h"

namespace storage::repo {

// One long-lived thread that runs a job beside its caller: start hands the job over, wait blocks
// until it has run. Commits use it to sync the snapshot catalog's journal while the log syncs its
// frame, so that the two syncs overlap. When no thread can be started, start runs the job at once
// on the caller's thread.
//
// Not thread-safe: one caller at a time, which calls wait after every start (the commit path holds
// the repository's write lock across both). The job borrows whatever it captures until wait returns.
class SideWorker {
 public:
  SideWorker();
  SideWorker(const SideWorker&) = delete;
  SideWorker& operator=(const SideWorker&) = delete;
  // Stops the thread and joins it; a job handed over and not waited for still runs first.
  ~SideWorker();

  void start(std::function<void()> job);
  void wait();

 private:
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> job_;  // Guarded by mu_: the job handed over and not yet finished.
  bool running_ = false;       // Guarded by mu_: job_ is set and has not finished.
  bool stop_ = false;          // Guarded by mu_.
  bool inline_ = false;        // Immutable after construction: no thread could be started.
  core::concurrency::JoinHandle thread_;
};

}  // namespace storage::repo
