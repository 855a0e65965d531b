/*
 * Gives the lower-case names of audit operations and outcomes. The audit line writer uses these
 * names and the reader matches them back, so renaming one makes lines that hold the old name
 * unreadable.
 */
#include "core/audit/audit_event.h"

namespace core::audit {

std::string_view text(AuditOperation operation) noexcept {
  switch (operation) {
    case AuditOperation::Ingest: return "ingest";
    case AuditOperation::Query: return "query";
  }
  return "unknown";
}

std::string_view text(AuditOutcome outcome) noexcept {
  switch (outcome) {
    case AuditOutcome::Succeeded: return "succeeded";
    case AuditOutcome::Denied: return "denied";
    case AuditOutcome::Failed: return "failed";
  }
  return "unknown";
}

}  // namespace core::audit
