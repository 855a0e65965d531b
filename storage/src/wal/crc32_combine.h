#pragma once

#include <cstdint>

#if defined(__x86_64__)
#define ORBELANTH_CRC32_CLMUL 1
#include <immintrin.h>
#endif

#include "wal/crc32.h"

// CRC-32 is linear over GF(2): for bytes A then B,
//   crc32(A ‖ B) = shift_|B|(crc32(A)) xor crc32(B),
// where shift_n multiplies by x^(8n) modulo the CRC's polynomial P, in the bit-reflected form the
// CRC itself uses (bit 31 holds the coefficient of x^0, so 0x80000000 is 1). So the CRC of any
// stretch [s, e) of a longer run of bytes follows from the CRC R of the run from its start to each
// end: crc32([s, e)) = R(e) xor shift_(e-s)(R(s)). A log's tail is searched for whole frames in
// one pass that way (see tail_search.h).
namespace storage::wal {

// The product a·b mod P of two bit-reflected polynomials. Thread-safe.
std::uint32_t crc32_multiply(std::uint32_t a, std::uint32_t b) noexcept;

// Multiplication by x^(8n) mod P for one byte count n. x^(8n) is the product of two entries of
// tables of 65,536 values each (x^(8 lo) and x^(8 · 65536 · hi) for the low and high 16 bits of
// n), which the first shift in the process builds (512 KiB of static storage: no allocation). A plain
// value; thread-safe.
class Crc32Shift {
 public:
  explicit Crc32Shift(std::uint32_t bytes) noexcept;

  // `crc` carried over the shift's byte count: shift_n(crc).
  std::uint32_t operator()(std::uint32_t crc) const noexcept { return crc32_multiply(multiplier_, crc); }
  // n.
  std::uint32_t bytes() const noexcept { return bytes_; }
  // x^(8n) mod P.
  std::uint32_t multiplier() const noexcept { return multiplier_; }

 private:
  std::uint32_t bytes_;
  std::uint32_t multiplier_;
};

// The CRC-32 of A followed by B, from crc_a = crc32(A), crc_b = crc32(B) and B's length: the value
// of zlib's crc32_combine.
std::uint32_t crc32_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint32_t length_b) noexcept;

// crc32_multiply computed as `method` says, which must be supported: Zlib shifts and adds bit by
// bit as zlib's multmodp does; Fold128 and Fold512 take one carry-less multiplication and a Barrett
// reduction.
std::uint32_t crc32_multiply_by(Crc32Method method, std::uint32_t a, std::uint32_t b) noexcept;

#if defined(ORBELANTH_CRC32_CLMUL)

// crc32_multiply by one carry-less multiplication and a Barrett reduction, for callers compiled
// for it (target pclmul and sse4.1), which it is inlined into; only where
// crc32_supported(Crc32Method::Fold128). The carry-less product of two reflected 32-bit values has
// its x^0 coefficient at bit 62; shifted up by one it is a 64-bit reflected value, which the
// Barrett reduction of the CRC fold (crc32.cc) brings down to its remainder in bits 32 to 63.
__attribute__((target("pclmul,sse4.1"))) inline std::uint32_t crc32_multiply_clmul(std::uint32_t a,
                                                                                    std::uint32_t b) noexcept {
  constexpr std::int64_t kPoly = 0x01db710641, kMu = 0x01f7011641;
  const __m128i barrett = _mm_set_epi64x(kMu, kPoly);
  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
  __m128i x =
      _mm_clmulepi64_si128(_mm_cvtsi32_si128(static_cast<int>(a)), _mm_cvtsi32_si128(static_cast<int>(b)), 0x00);
  x = _mm_slli_epi64(x, 1);
  const __m128i t = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low32), barrett, 0x10), low32);
  x = _mm_xor_si128(x, _mm_clmulepi64_si128(t, barrett, 0x00));
  return static_cast<std::uint32_t>(_mm_extract_epi32(x, 1));
}

#endif

}  // namespace storage::wal
