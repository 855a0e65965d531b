#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <span>
#include <vector>

#include "storage/wal/at_rest_cipher.h"

namespace storage::testing {

// Stores each payload with every byte xored with 0x5A: the stored bytes differ from the plaintext
// and have its length. Stateless.
class XorCipher final : public wal::AtRestCipher {
 public:
  [[nodiscard]] std::expected<std::vector<std::byte>, wal::KmsError> encrypt(
      std::span<const std::byte> plaintext) const override;
  [[nodiscard]] std::expected<std::vector<std::byte>, wal::KmsError> decrypt(
      std::span<const std::byte> stored) const override;
  std::uint64_t status() const noexcept override { return 0; }
};

// Stores each payload as an 8-byte token, its position in a table the cipher keeps, so that the
// log holds nothing of the plaintext, and two stores that write as many payloads in the same order
// hold the same bytes whatever their plaintext. Thread-safe; a store reopened with the same cipher
// reads its payloads back.
class TokenCipher final : public wal::AtRestCipher {
 public:
  [[nodiscard]] std::expected<std::vector<std::byte>, wal::KmsError> encrypt(
      std::span<const std::byte> plaintext) const override;
  // Error: DecryptionFailed for bytes that are not a token of this cipher.
  [[nodiscard]] std::expected<std::vector<std::byte>, wal::KmsError> decrypt(
      std::span<const std::byte> stored) const override;
  std::uint64_t status() const noexcept override { return 0; }

 private:
  mutable std::mutex mu_;
  // Guarded by mu_: the payloads, the one of token t at t - 1.
  mutable std::vector<std::vector<std::byte>> payloads_;
};

}  // namespace storage::testing
