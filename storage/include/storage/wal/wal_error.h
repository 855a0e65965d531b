#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "storage/wal/kms_error.h"

namespace storage::wal {

enum class WalErrc : std::uint8_t {
  Io = 1,        // a file operation failed; `io` holds the operating system's error
  CrcMismatch,   // a frame's checksum does not match its stored payload
  CorruptEntry,  // a consumer could not decode a payload
  Encryption,    // the at-rest cipher failed; `inner` holds the cipher error's text
  Failed,        // a write, sync or cut failed and the log could not recover; `inner` holds the
                 // cause's message and `io` its operating system error, if any
};

// The one table of fixed texts. A wrapping code's text ends in ": ".
std::string_view text(WalErrc code) noexcept;

struct WalError {
  WalErrc code;
  std::string inner;   // wrapped message: the I/O error's or the cipher error's text, else empty
  std::error_code io;  // the cause of an Io or Failed error; empty for the other codes

  [[nodiscard]] static WalError from_io(std::error_code ec);
  // Io with ENOMEM, as from_io gives it; without the memory for its text, with the text left empty.
  [[nodiscard]] static WalError out_of_memory() noexcept;
  [[nodiscard]] static WalError from_kms(const KmsError& e);
};

// text(code) + inner, for example "IO error: No space left on device".
std::string message(const WalError& e);

// The variant name, followed by the operating system error's debug form in parentheses for Io
// (core/io/os_error.h) and by the wrapped text in parentheses for Encryption and Failed:
// "CrcMismatch", "Io(Os { code: 28, kind: StorageFull, message: \"No space left on device\" })".
std::string debug_form(const WalError& e);

}  // namespace storage::wal
