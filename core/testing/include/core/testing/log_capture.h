#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/log.h"

namespace core::testing {

// Every event logged while it lives. Events may come from pool threads, also after a test ends, so
// the observer owns what it writes into. Captures nest: the previous observer is restored on exit.
class LogCapture {
 public:
  static constexpr std::chrono::seconds kTimeout{10};

  struct Event {
    core::log::Level level;
    std::string target;
    std::string message;
    core::log::Fields fields;
  };

  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The events logged so far with the text `message`, in order.
  std::vector<Event> with_message(std::string_view message) const;

  // Waits until `done` holds for the events logged so far; false after kTimeout. `done` runs under
  // the capture's lock: it must only look at the events.
  bool wait_until(const std::function<bool(const std::vector<Event>&)>& done) const;

  // Waits until `n` events with `message` were logged; false after kTimeout.
  bool wait_for(std::string_view message, std::size_t n) const;

 private:
  struct Sink {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Event> events;
  };
  std::shared_ptr<Sink> sink_;
  core::log::Observer previous_;
};

}  // namespace core::testing
