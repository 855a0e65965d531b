#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

// Ends a test program that stops making progress: a hang (a call that never returns while it
// holds a lock every later call waits for) then fails its test within the watchdog's limit, with
// the step that hung named on standard error, instead of at the test runner's time limit.
namespace core::testing {

class Watchdog {
 public:
  // Starts watching: when `limit` passes without a call to `step` (or since construction), the
  // program writes the last step's name to standard error and aborts.
  explicit Watchdog(std::chrono::milliseconds limit);
  // Stops watching.
  ~Watchdog();

  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Names the step about to run and restarts the clock. Thread-safe.
  void step(std::string_view what);

 private:
  const std::chrono::milliseconds limit_;
  std::mutex mu_;
  std::condition_variable_any progressed_;
  // Guarded by mu_.
  std::string step_;
  std::uint64_t steps_ = 0;
  // Last, so that it stops before the members it reads go.
  std::jthread watcher_;
};

}  // namespace core::testing
