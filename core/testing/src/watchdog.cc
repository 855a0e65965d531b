/*
 * Runs a watcher thread that aborts the program when step has not been called within the limit;
 * step and the watcher share the step name and a counter under mu_.
 */
#include "core/testing/watchdog.h"

#include <cstdio>
#include <cstdlib>

namespace core::testing {

Watchdog::Watchdog(std::chrono::milliseconds limit)
    : limit_(limit), watcher_([this](std::stop_token stop) {
        std::unique_lock lock(mu_);
        while (!stop.stop_requested()) {
          const std::uint64_t seen = steps_;
          // Waits until the counter moves past seen, a stop is requested, or limit_ passes; each
          // step restarts the wait with the new count.
          const bool woke = progressed_.wait_for(lock, stop, limit_, [&] { return steps_ != seen; });
          if (woke || stop.stop_requested()) continue;
          std::fprintf(stderr, "watchdog: no progress for %lld ms; the step that hung: %s\n",
                       static_cast<long long>(limit_.count()), step_.c_str());
          std::fflush(stderr);
          std::abort();
        }
      }) {}

Watchdog::~Watchdog() {
  watcher_.request_stop();
  watcher_.join();
}

void Watchdog::step(std::string_view what) {
  {
    std::lock_guard lock(mu_);
    step_.assign(what);
    ++steps_;
  }
  progressed_.notify_one();
}

}  // namespace core::testing
