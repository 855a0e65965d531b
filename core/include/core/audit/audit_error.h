#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace core::audit {

enum class AuditErrc : std::uint8_t { LockPoisoned = 1, Io, Serialization };

// The one table of fixed texts; Io's and Serialization's are prefixes before the inner message.
std::string_view text(AuditErrc code) noexcept;

struct AuditError {
  AuditErrc code;
  std::string inner;   // Io: the I/O error's text; Serialization: the JSON error's text
  std::error_code io;  // Io: the I/O error itself

  static AuditError from_io(std::error_code ec) { return {AuditErrc::Io, ec.message(), ec}; }
};

// text(e.code) + e.inner, e.g. "audit io error: No space left on device".
std::string message(const AuditError& e);

// The variant name, followed in parentheses for Io by the I/O error's debug form (io/os_error.h)
// and for Serialization by the inner message: "LockPoisoned", "Serialization(...)",
// "Io(Os { code: 28, kind: StorageFull, message: \"No space left on device\" })".
std::string debug_form(const AuditError& e);

}  // namespace core::audit
