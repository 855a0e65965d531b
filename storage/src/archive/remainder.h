#pragma once

#include <cstdint>

namespace storage::archive {

// a % d for a fixed divisor d > 0 and any 64-bit a, by multiplication with a 128-bit reciprocal
// instead of a division per call (Lemire, Kaser and Kurz, "Faster remainder by direct
// computation", 2019): with M = floor((2^128 - 1) / d) + 1, a % d = ((M * a mod 2^128) * d) >> 128.
// Placing map keys takes one remainder per key, and a 64-bit division costs more than hashing
// the key.
class Remainder {
 public:
  explicit Remainder(std::uint64_t divisor) noexcept
      : divisor_(divisor), reciprocal_(~Wide{0} / divisor + 1) {}

  std::uint64_t of(std::uint64_t a) const noexcept {
    const Wide low = reciprocal_ * a;
    // The top 64 of the 192 bits of low * divisor.
    const Wide lower = Wide{static_cast<std::uint64_t>(low)} * divisor_;
    const Wide upper = Wide{static_cast<std::uint64_t>(low >> 64)} * divisor_;
    return static_cast<std::uint64_t>((upper + (lower >> 64)) >> 64);
  }

 private:
  using Wide = unsigned __int128;

  std::uint64_t divisor_;
  Wide reciprocal_;
};

}  // namespace storage::archive
