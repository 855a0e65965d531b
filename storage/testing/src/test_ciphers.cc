/*
 * Two test ciphers. XorCipher flips every byte with a fixed mask, so decrypting is the same
 * operation as encrypting. TokenCipher keeps each plaintext in a list guarded by a mutex and
 * returns its 1-based position as an 8-byte token, which decrypt then looks up.
 */
#include "storage/testing/test_ciphers.h"

#include <cstring>

namespace storage::testing {

std::expected<std::vector<std::byte>, wal::KmsError> XorCipher::encrypt(std::span<const std::byte> plaintext) const {
  std::vector<std::byte> out(plaintext.begin(), plaintext.end());
  for (std::byte& b : out) b ^= std::byte{0x5A};
  return out;
}

std::expected<std::vector<std::byte>, wal::KmsError> XorCipher::decrypt(std::span<const std::byte> stored) const {
  // XOR with the same mask twice restores the input, so decrypt reuses encrypt.
  return encrypt(stored);
}

std::expected<std::vector<std::byte>, wal::KmsError> TokenCipher::encrypt(std::span<const std::byte> plaintext) const {
  std::lock_guard lock(mu_);
  payloads_.emplace_back(plaintext.begin(), plaintext.end());
  // The size after the push is the new payload's 1-based index, so the first encrypt gives token 1
  // and token 0 never names a payload.
  const std::uint64_t token = payloads_.size();
  std::vector<std::byte> out(sizeof token);
  std::memcpy(out.data(), &token, sizeof token);
  return out;
}

std::expected<std::vector<std::byte>, wal::KmsError> TokenCipher::decrypt(std::span<const std::byte> stored) const {
  std::uint64_t token = 0;
  // Input of any other length leaves token at 0, which the check below rejects as unknown.
  if (stored.size() == sizeof token) std::memcpy(&token, stored.data(), sizeof token);
  std::lock_guard lock(mu_);
  if (token == 0 || token > payloads_.size()) {
    return std::unexpected(wal::KmsError{wal::KmsErrc::DecryptionFailed, "unknown token"});
  }
  return payloads_[token - 1];
}

}  // namespace storage::testing
