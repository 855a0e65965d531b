/*
 * Builds texts for audit errors. `message` gives a fixed prefix plus the error's inner text, and
 * `debug_form` names the code.
 */
#include "core/audit/audit_error.h"

#include "core/io/os_error.h"

namespace core::audit {

std::string_view text(AuditErrc code) noexcept {
  switch (code) {
    case AuditErrc::LockPoisoned: return "audit sink lock poisoned";
    case AuditErrc::Io: return "audit io error: ";
    case AuditErrc::Serialization: return "audit serialization error: ";
  }
  return "unknown audit error";
}

std::string message(const AuditError& e) { return std::string(text(e.code)) + e.inner; }

std::string debug_form(const AuditError& e) {
  switch (e.code) {
    case AuditErrc::LockPoisoned: return "LockPoisoned";
    // The I/O case shows the stored `io` field through io::debug_form, not the inner text that
    // `message` uses.
    case AuditErrc::Io: return "Io(" + io::debug_form(e.io) + ")";
    case AuditErrc::Serialization: return "Serialization(" + e.inner + ")";
  }
  return "Unknown";
}

}  // namespace core::audit
