#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/audit/audit_event.h"

// Which audit line holds the outcome of an operation, for the thread that ran it. An operation that
// fails answers its caller with a short fixed text while the reason goes to the audit log; the
// caller that started the operation can then point the operator at that line. Producers record on
// the caller's thread, so each thread keeps its own note: events that other threads write at the
// same time never take its place.
namespace core::audit {

// One event as the audit log holds it.
struct RecordedEvent {
  std::uint64_t sequence = 0;
  AuditOutcome outcome = AuditOutcome::Succeeded;
  std::string error;  // the event's "error" metadata, empty when it has none
};

// Forgets the calling thread's note; call before the operation whose events are wanted.
void forget_recorded_event() noexcept;

// Notes `event`, numbered `sequence`, as the calling thread's last recorded event. Called by a sink
// once the event is written (JsonlAuditSink::record).
void note_recorded_event(std::uint64_t sequence, const AuditEvent& event);

// The last event a sink wrote for the calling thread since forget_recorded_event; nullopt when
// none was written.
[[nodiscard]] std::optional<RecordedEvent> last_recorded_event();

}  // namespace core::audit
