/*
 * Collects log events into a Sink shared by the LogCapture and the observer it installs, and lets
 * a test read or wait on those events under the Sink's mutex.
 */
#include "core/testing/log_capture.h"

#include <utility>

namespace core::testing {

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  // The lambda holds its own copy of sink_, so an event logged after the capture is gone still
  // writes into a live Sink.
  previous_ = core::log::set_observer([sink = sink_](core::log::Level level, std::string_view target,
                                                     std::string_view message, const core::log::Fields& fields) {
    {
      std::lock_guard lock(sink->mu);
      sink->events.push_back({level, std::string(target), std::string(message), fields});
    }
    // Notifying after the lock is released lets a woken waiter take the lock at once.
    sink->cv.notify_all();
  });
}

LogCapture::~LogCapture() { core::log::set_observer(std::move(previous_)); }

std::vector<LogCapture::Event> LogCapture::with_message(std::string_view message) const {
  std::lock_guard lock(sink_->mu);
  std::vector<Event> out;
  for (const auto& e : sink_->events) {
    if (e.message == message) out.push_back(e);
  }
  return out;
}

bool LogCapture::wait_until(const std::function<bool(const std::vector<Event>&)>& done) const {
  std::unique_lock lock(sink_->mu);
  // The predicate is checked before any wait, so a condition that already holds returns at once.
  return sink_->cv.wait_for(lock, kTimeout, [&] { return done(sink_->events); });
}

bool LogCapture::wait_for(std::string_view message, std::size_t n) const {
  std::unique_lock lock(sink_->mu);
  return sink_->cv.wait_for(lock, kTimeout, [&] {
    std::size_t count = 0;
    for (const auto& e : sink_->events) count += e.message == message ? 1 : 0;
    return count >= n;
  });
}

}  // namespace core::testing
