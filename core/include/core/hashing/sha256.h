#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace core::hashing {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Incremental SHA-256 (FIPS 180-4); OpenSSL picks the hardware path when the processor has one.
// One instance per digest; not thread-safe.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view text);
  // Ends the digest; the instance must not be used afterwards.
  Sha256Digest finish();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

Sha256Digest sha256(std::string_view bytes);
// SHA-256 of `first` followed by `second`, without joining them. The one-shot digests allocate
// nothing and are thread-safe.
Sha256Digest sha256(std::string_view first, std::string_view second);
// 64 lowercase hexadecimal digits, high nibble first.
std::string to_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

}  // namespace core::hashing
