#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace storage::wal {

// Failures of an at-rest cipher. No cipher of this system produces one; the log converts them.
enum class KmsErrc : std::uint8_t { KeyNotFound = 1, EmptyKeyId, EncryptionFailed, DecryptionFailed };

// The one table of fixed texts. A code that carries detail ends in ": ".
std::string_view text(KmsErrc code) noexcept;

struct KmsError {
  KmsErrc code;
  std::string inner;  // the key id or the cipher's own message; empty for EmptyKeyId
};

// text(code) + inner, for example "kms key not found: k1".
std::string message(const KmsError& e);

}  // namespace storage::wal
