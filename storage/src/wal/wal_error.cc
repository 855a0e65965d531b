/*
 * Turns KMS and log error codes into the text shown to users and into a debug form. A message is
 * the code's fixed prefix plus the error's inner text, so prefixes that take a detail end in ": ".
 */
#include "storage/wal/wal_error.h"

#include "core/io/os_error.h"

namespace storage::wal {

// A value outside the enumerators falls out of the switch to the generic text below.
std::string_view text(KmsErrc code) noexcept {
  switch (code) {
    case KmsErrc::KeyNotFound: return "kms key not found: ";
    case KmsErrc::EmptyKeyId: return "kms key must not be empty";
    case KmsErrc::EncryptionFailed: return "encryption failure: ";
    case KmsErrc::DecryptionFailed: return "decryption failure: ";
  }
  return "kms error";
}

std::string message(const KmsError& e) { return std::string(text(e.code)) + e.inner; }

std::string_view text(WalErrc code) noexcept {
  switch (code) {
    case WalErrc::Io: return "IO error: ";
    case WalErrc::CrcMismatch: return "Data integrity error (CRC mismatch)";
    case WalErrc::CorruptEntry: return "Corrupt entry";
    case WalErrc::Encryption: return "At-rest encryption error: ";
    case WalErrc::Failed: return "Log failed and could not be recovered: ";
  }
  return "wal error";
}

WalError WalError::from_io(std::error_code ec) { return WalError{WalErrc::Io, ec.message(), ec}; }

// ec.message() allocates and may throw; the fallback returns the same Io error with an empty inner
// text.
WalError WalError::out_of_memory() noexcept {
  const std::error_code ec = std::make_error_code(std::errc::not_enough_memory);
  try {
    return from_io(ec);
  } catch (...) {
    return WalError{WalErrc::Io, {}, ec};
  }
}

WalError WalError::from_kms(const KmsError& e) { return WalError{WalErrc::Encryption, message(e), {}}; }

std::string message(const WalError& e) { return std::string(text(e.code)) + e.inner; }

// Io shows the OS error's own debug form. Encryption and Failed show the inner text in parentheses
// only when there is one: Failed with inner "disk" gives Failed(disk), with no inner just Failed.
std::string debug_form(const WalError& e) {
  const auto wrapped = [&e](std::string_view name) {
    return e.inner.empty() ? std::string(name) : std::string(name) + "(" + e.inner + ")";
  };
  switch (e.code) {
    case WalErrc::Io: return "Io(" + core::io::debug_form(e.io) + ")";
    case WalErrc::CrcMismatch: return "CrcMismatch";
    case WalErrc::CorruptEntry: return "CorruptEntry";
    case WalErrc::Encryption: return wrapped("Encryption");
    case WalErrc::Failed: return wrapped("Failed");
  }
  return "Unknown";
}

}  // namespace storage::wal
