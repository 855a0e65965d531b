/*
 * PassThroughCipher stores bytes unchanged. encrypt and decrypt return copies of their input, and
 * none of its methods returns a KmsError.
 */
#include "storage/wal/at_rest_cipher.h"

namespace storage::wal {

std::expected<std::vector<std::byte>, KmsError> PassThroughCipher::encrypt(
    std::span<const std::byte> plaintext) const {
  return std::vector<std::byte>(plaintext.begin(), plaintext.end());
}

std::expected<std::vector<std::byte>, KmsError> PassThroughCipher::decrypt(
    std::span<const std::byte> stored) const {
  return std::vector<std::byte>(stored.begin(), stored.end());
}

std::expected<std::vector<std::byte>, KmsError> PassThroughCipher::decrypt_owned(
    std::vector<std::byte> stored) const {
  // Returns the caller's buffer by move, avoiding the copy that decrypt makes.
  return stored;
}

}  // namespace storage::wal
