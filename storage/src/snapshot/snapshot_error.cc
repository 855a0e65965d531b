/*
 * Turns snapshot error codes into user text and debug text. An IO error is built from a
 * std::error_code: the code's message becomes the inner text and the code is kept for the debug
 * form. message() joins the code's prefix directly to that inner text, so only the Io prefix
 * brings its own separator.
 */
#include "storage/snapshot/snapshot_error.h"

#include "core/io/os_error.h"

namespace storage::snapshot {

std::string_view text(SnapshotErrc code) noexcept {
  switch (code) {
    case SnapshotErrc::Io: return "IO error: ";
    case SnapshotErrc::Serialization: return "Serialization error";
    case SnapshotErrc::Deserialization: return "Deserialization error";
  }
  // Reached only for a value outside the three enumerators, such as an integer cast to
  // SnapshotErrc.
  return "snapshot error";
}

SnapshotError SnapshotError::from_io(std::error_code ec) { return SnapshotError{SnapshotErrc::Io, ec.message(), ec}; }

std::string message(const SnapshotError& e) { return std::string(text(e.code)) + e.inner; }

std::string debug_form(const SnapshotError& e) {
  switch (e.code) {
    // Only Io shows its cause here; the other codes print a bare name and drop their inner text.
    case SnapshotErrc::Io: return "Io(" + core::io::debug_form(e.io) + ")";
    case SnapshotErrc::Serialization: return "Serialization";
    case SnapshotErrc::Deserialization: return "Deserialization";
  }
  return "SnapshotError";
}

}  // namespace storage::snapshot
