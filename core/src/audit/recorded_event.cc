/*
 * Remembers, separately for each thread, the last audit event noted on it: its sequence, its
 * outcome and any error metadata.
 */
#include "core/audit/recorded_event.h"

namespace core::audit {

namespace {

thread_local std::optional<RecordedEvent> last_on_this_thread;

}  // namespace

void forget_recorded_event() noexcept { last_on_this_thread.reset(); }

void note_recorded_event(std::uint64_t sequence, const AuditEvent& event) {
  RecordedEvent noted{.sequence = sequence, .outcome = event.outcome};
  // The error is copied only when the metadata has an "error" key; otherwise noted.error keeps its
  // initial value.
  if (const auto error = event.metadata.find("error"); error != event.metadata.end()) noted.error = error->second;
  last_on_this_thread = std::move(noted);
}

std::optional<RecordedEvent> last_recorded_event() { return last_on_this_thread; }

}  // namespace core::audit
