/*
 * Counts failed audit records, keeps the message of the latest failure for later reads, and logs
 * each failure.
 */
#include "core/audit/audit_failure_recorder.h"

#include "core/log/log.h"

namespace core::audit {

void AuditFailureRecorder::record_failure(const AuditError& error) {
  // The counter is updated apart from the mutex-guarded message, so a reader may see the count of
  // one failure with the message of another.
  failures_.fetch_add(1, std::memory_order_relaxed);
  std::string text = message(error);
  {
    std::lock_guard lock(mu_);
    last_failure_ = text;
  }
  log::error("core::audit", "audit sink record failed", {{"error", std::move(text)}});
}

std::optional<std::string> AuditFailureRecorder::last_failure() const {
  std::lock_guard lock(mu_);
  return last_failure_;
}

}  // namespace core::audit
