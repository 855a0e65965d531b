#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace storage::snapshot {

enum class SnapshotErrc : std::uint8_t {
  Io = 1,           // a file operation failed; `io` holds the operating system's error
  Serialization,    // the archive writer failed
  Deserialization,  // a file is not a valid archive of what it should hold
};

// The one table of fixed texts. A wrapping code's text ends in ": ".
std::string_view text(SnapshotErrc code) noexcept;

// The error of the snapshot catalog and of snapshot files.
struct SnapshotError {
  SnapshotErrc code;
  std::string inner;   // the I/O error's text for Io, else empty
  std::error_code io;  // the cause of an Io error; empty for the other codes

  [[nodiscard]] static SnapshotError from_io(std::error_code ec);
};

// text(code) + inner, for example "IO error: No space left on device".
std::string message(const SnapshotError& e);

// The variant name, followed for Io by the I/O error's debug form (core/io/os_error.h) in
// parentheses: "Deserialization", "Io(Os { code: 28, kind: StorageFull, message: \"No space left on device\" })".
std::string debug_form(const SnapshotError& e);

}  // namespace storage::snapshot
