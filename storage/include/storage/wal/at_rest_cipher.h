#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "storage/wal/kms_error.h"

namespace storage::wal {

// Transforms every log payload on its way to the file and back. Immutable and usable from any
// thread; the log shares it with whoever opened the log.
class AtRestCipher {
 public:
  virtual ~AtRestCipher() = default;

  // Returns the stored form of `plaintext`, or the cipher's failure.
  [[nodiscard]] virtual std::expected<std::vector<std::byte>, KmsError> encrypt(
      std::span<const std::byte> plaintext) const = 0;
  // Returns the plaintext of a stored payload, or the cipher's failure.
  [[nodiscard]] virtual std::expected<std::vector<std::byte>, KmsError> decrypt(
      std::span<const std::byte> stored) const = 0;
  // Exactly decrypt(stored), for a stored payload the caller no longer needs: a cipher may return
  // the plaintext in the same buffer instead of a copy. By default calls decrypt.
  [[nodiscard]] virtual std::expected<std::vector<std::byte>, KmsError> decrypt_owned(
      std::vector<std::byte> stored) const {
    return decrypt(stored);
  }
  // One machine word of cipher-defined state; nothing in the system reads it.
  virtual std::uint64_t status() const noexcept = 0;
};

// Stores payloads unchanged: both directions return an exact copy and never fail; status is 0.
// decrypt_owned hands its buffer back without copying.
class PassThroughCipher final : public AtRestCipher {
 public:
  [[nodiscard]] std::expected<std::vector<std::byte>, KmsError> encrypt(
      std::span<const std::byte> plaintext) const override;
  [[nodiscard]] std::expected<std::vector<std::byte>, KmsError> decrypt(
      std::span<const std::byte> stored) const override;
  [[nodiscard]] std::expected<std::vector<std::byte>, KmsError> decrypt_owned(
      std::vector<std::byte> stored) const override;
  std::uint64_t status() const noexcept override { return 0; }
};

}  // namespace storage::wal
