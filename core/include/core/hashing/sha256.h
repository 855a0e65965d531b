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
// One instance per digest; not thread-safe. OpenSSL allocates a context for each digest, with its
// own allocator (malloc unless a test program sets another).
class Sha256 {
 public:
  // Throws std::bad_alloc when OpenSSL cannot get memory for the digest, or, the first time in a
  // process that did not call set_up_sha256, cannot set SHA-256 up at all (it lacks memory, or no
  // provider offers SHA-256: never so with OpenSSL's built-in default provider). Nothing of a failed
  // set-up is kept: the next digest tries again.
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

// Sets SHA-256 up for the process, as the first Sha256 otherwise does: OpenSSL's library context,
// its default provider and the fetched digest, which every later Sha256 reuses. Throws
// std::bad_alloc when it runs out of memory. OpenSSL keeps the failure of its own one-time set-up
// for the life of the process, so that after a failure here Sha256 may throw for good: a program
// calls it first in main, before any thread hashes, and ends its start when it throws. Thread-safe.
void set_up_sha256();

Sha256Digest sha256(std::string_view bytes);
// SHA-256 of `first` followed by `second`, without joining them. The one-shot digests allocate
// nothing and are thread-safe.
Sha256Digest sha256(std::string_view first, std::string_view second);
// 64 lowercase hexadecimal digits, high nibble first.
std::string to_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

}  // namespace core::hashing
