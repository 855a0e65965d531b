#include "wal/crc32.h"

#include <zlib.h>

#if defined(__x86_64__) || defined(__i386__)
#define ORBELANTH_CRC32_FOLD 1
#include <emmintrin.h>
#include <smmintrin.h>
#include <wmmintrin.h>
#endif

namespace storage::wal {

namespace {

std::uint32_t zlib_crc32(std::uint32_t crc, const std::byte* data, std::size_t size) noexcept {
  return static_cast<std::uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(data), size));
}

#if defined(ORBELANTH_CRC32_FOLD)

#define ORBELANTH_FOLD_TARGET __attribute__((target("pclmul,sse4.1")))

ORBELANTH_FOLD_TARGET inline __m128i load(const std::byte* at) noexcept {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// a * k (low halves) xor a * k (high halves) xor b: `a` carried forward onto `b`.
ORBELANTH_FOLD_TARGET inline __m128i fold_over(__m128i a, __m128i k, __m128i b) noexcept {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x00), _mm_clmulepi64_si128(a, k, 0x11)), b);
}

// Folds `size` bytes (a multiple of 16, at least 64) into the running CRC register `state` (the
// CRC value xor 0xFFFFFFFF) and returns the new register. Four 128-bit lanes are folded forward
// by 512 bits per 64 bytes, then into one lane, then reduced to 32 bits by Barrett reduction; the
// constants are x^k mod P for the reflected polynomial (Gopal et al., "Fast CRC Computation for
// Generic Polynomials Using PCLMULQDQ Instruction", Intel, 2009).
ORBELANTH_FOLD_TARGET std::uint32_t fold(std::uint32_t state, const std::byte* data, std::size_t size) noexcept {
  const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);  // fold by 512 bits
  const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);  // fold by 128 bits
  const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);               // 64 bits to 32
  const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);  // mu and P for Barrett
  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);

  __m128i x1 = _mm_xor_si128(load(data), _mm_cvtsi32_si128(static_cast<int>(state)));
  __m128i x2 = load(data + 16);
  __m128i x3 = load(data + 32);
  __m128i x4 = load(data + 48);
  data += 64;
  size -= 64;
  for (; size >= 64; data += 64, size -= 64) {
    x1 = fold_over(x1, k1k2, load(data));
    x2 = fold_over(x2, k1k2, load(data + 16));
    x3 = fold_over(x3, k1k2, load(data + 32));
    x4 = fold_over(x4, k1k2, load(data + 48));
  }
  x1 = fold_over(x1, k3k4, x2);
  x1 = fold_over(x1, k3k4, x3);
  x1 = fold_over(x1, k3k4, x4);
  for (; size >= 16; data += 16, size -= 16) x1 = fold_over(x1, k3k4, load(data));

  // 128 bits to 64.
  __m128i x2b = _mm_clmulepi64_si128(x1, k3k4, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2b);
  x2b = _mm_srli_si128(x1, 4);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k5, 0x00), x2b);
  // Barrett reduction to 32 bits.
  x2b = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x10), low32);
  x2b = _mm_clmulepi64_si128(x2b, poly, 0x00);
  x1 = _mm_xor_si128(x1, x2b);
  return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}

bool can_fold() noexcept {
  static const bool supported = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return supported;
}

#endif

}  // namespace

std::uint32_t crc32(std::span<const std::byte> bytes) noexcept {
  const std::byte* data = bytes.data();
  std::size_t size = bytes.size();
  std::uint32_t crc = 0;
#if defined(ORBELANTH_CRC32_FOLD)
  if (size >= 64 && can_fold()) {
    const std::size_t blocks = size & ~std::size_t{15};
    crc = ~fold(~crc, data, blocks);
    data += blocks;
    size -= blocks;
    if (size == 0) return crc;
  }
#endif
  return zlib_crc32(crc, data, size);
}

std::uint32_t crc32_zlib(std::span<const std::byte> bytes) noexcept {
  return zlib_crc32(0, bytes.data(), bytes.size());
}

}  // namespace storage::wal
