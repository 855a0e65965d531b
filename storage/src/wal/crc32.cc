#include "wal/crc32.h"

#include <zlib.h>

#if defined(__x86_64__)
#define ORBELANTH_CRC32_FOLD 1
#include <immintrin.h>
#endif

namespace storage::wal {

namespace {

std::uint32_t zlib_crc32(std::uint32_t crc, const std::byte* data, std::size_t size) noexcept {
  return static_cast<std::uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(data), size));
}

#if defined(ORBELANTH_CRC32_FOLD)

// Folding keeps the running CRC register (the CRC value xor 0xFFFFFFFF) as 128-bit lanes of the
// message, each carried forward over the data d bits later by multiplying its low and high 64
// bits with x^(d+32) and x^(d-32) mod P (bit-reflected) and adding the later data; the last lane
// is reduced to 32 bits by Barrett reduction (Gopal et al., "Fast CRC Computation for Generic
// Polynomials Using PCLMULQDQ Instruction", Intel, 2009).
#define ORBELANTH_FOLD128 __attribute__((target("pclmul,sse4.1")))
#define ORBELANTH_FOLD512 __attribute__((target("avx512f,vpclmulqdq,pclmul,sse4.1")))

constexpr std::int64_t kLow128 = 0x01751997d0, kHigh128 = 0x00ccaa009e;  // d = 128
constexpr std::int64_t kLow256 = 0x00f1da05aa, kHigh256 = 0x015a546366;  // d = 256
constexpr std::int64_t kLow384 = 0x003db1ecdc, kHigh384 = 0x0174359406;  // d = 384
constexpr std::int64_t kLow512 = 0x0154442bd4, kHigh512 = 0x01c6e41596;  // d = 512
constexpr std::int64_t kLow2048 = 0x011542778a, kHigh2048 = 0x01322d1430;  // d = 2048
constexpr std::int64_t kTo32 = 0x0163cd6124;                                // x^64 mod P
constexpr std::int64_t kPoly = 0x01db710641, kMu = 0x01f7011641;            // Barrett

ORBELANTH_FOLD128 inline __m128i load128(const std::byte* at) noexcept {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// `a` carried forward by the distance of `k` onto `b`.
ORBELANTH_FOLD128 inline __m128i fold_onto(__m128i a, __m128i k, __m128i b) noexcept {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x00), _mm_clmulepi64_si128(a, k, 0x11)), b);
}

// The 32-bit register that the lane `x` stands for.
ORBELANTH_FOLD128 inline std::uint32_t reduce(__m128i x) noexcept {
  const __m128i k128 = _mm_set_epi64x(kHigh128, kLow128);
  const __m128i to32 = _mm_set_epi64x(0, kTo32);
  const __m128i barrett = _mm_set_epi64x(kMu, kPoly);
  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
  // 128 bits to 64, then to 32 plus the 32 to reduce.
  __m128i t = _mm_clmulepi64_si128(x, k128, 0x10);
  x = _mm_xor_si128(_mm_srli_si128(x, 8), t);
  t = _mm_srli_si128(x, 4);
  x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low32), to32, 0x00), t);
  t = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low32), barrett, 0x10), low32);
  x = _mm_xor_si128(x, _mm_clmulepi64_si128(t, barrett, 0x00));
  return static_cast<std::uint32_t>(_mm_extract_epi32(x, 1));
}

// Folds the remaining whole 16-byte blocks into `x`, then reduces it to the 32-bit register.
ORBELANTH_FOLD128 std::uint32_t finish(__m128i x, const std::byte* data, std::size_t size) noexcept {
  const __m128i k128 = _mm_set_epi64x(kHigh128, kLow128);
  for (; size >= 16; data += 16, size -= 16) x = fold_onto(x, k128, load128(data));
  return reduce(x);
}

// The CRC value (the register inverted) after each whole 16-byte block of `size` bytes, from the
// register `state`: one lane carried from block to block and reduced after each.
ORBELANTH_FOLD128 void fold_every_16(std::uint32_t state, const std::byte* data, std::size_t size,
                                     std::uint32_t* out) noexcept {
  if (size < 16) return;
  const __m128i k128 = _mm_set_epi64x(kHigh128, kLow128);
  __m128i x = _mm_xor_si128(load128(data), _mm_cvtsi32_si128(static_cast<int>(state)));
  *out++ = ~reduce(x);
  for (data += 16, size -= 16; size >= 16; data += 16, size -= 16) {
    x = fold_onto(x, k128, load128(data));
    *out++ = ~reduce(x);
  }
}

// `size` is a multiple of 16 and at least 64: four 128-bit lanes 64 bytes apart.
ORBELANTH_FOLD128 std::uint32_t fold128(std::uint32_t state, const std::byte* data, std::size_t size) noexcept {
  const __m128i k512 = _mm_set_epi64x(kHigh512, kLow512);
  const __m128i k128 = _mm_set_epi64x(kHigh128, kLow128);
  __m128i x0 = _mm_xor_si128(load128(data), _mm_cvtsi32_si128(static_cast<int>(state)));
  __m128i x1 = load128(data + 16);
  __m128i x2 = load128(data + 32);
  __m128i x3 = load128(data + 48);
  for (data += 64, size -= 64; size >= 64; data += 64, size -= 64) {
    x0 = fold_onto(x0, k512, load128(data));
    x1 = fold_onto(x1, k512, load128(data + 16));
    x2 = fold_onto(x2, k512, load128(data + 32));
    x3 = fold_onto(x3, k512, load128(data + 48));
  }
  x0 = fold_onto(fold_onto(fold_onto(x0, k128, x1), k128, x2), k128, x3);
  return finish(x0, data, size);
}

ORBELANTH_FOLD512 inline __m512i fold_onto(__m512i a, __m512i k, __m512i b) noexcept {
  return _mm512_xor_si512(_mm512_xor_si512(_mm512_clmulepi64_epi128(a, k, 0x00), _mm512_clmulepi64_epi128(a, k, 0x11)),
                          b);
}

// `size` is a multiple of 16 and at least 256: four 512-bit registers of four lanes each, 256
// bytes apart, then one register, then its four lanes into one.
ORBELANTH_FOLD512 std::uint32_t fold512(std::uint32_t state, const std::byte* data, std::size_t size) noexcept {
  // (GCC 12's broadcast, cast and extract intrinsics trip -Wuninitialized, so none is used.)
  const __m512i k2048 = _mm512_set_epi64(kHigh2048, kLow2048, kHigh2048, kLow2048, kHigh2048, kLow2048, kHigh2048, kLow2048);
  const __m512i k512 = _mm512_set_epi64(kHigh512, kLow512, kHigh512, kLow512, kHigh512, kLow512, kHigh512, kLow512);
  __m512i z0 = _mm512_xor_si512(_mm512_loadu_si512(data), _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(state))));
  __m512i z1 = _mm512_loadu_si512(data + 64);
  __m512i z2 = _mm512_loadu_si512(data + 128);
  __m512i z3 = _mm512_loadu_si512(data + 192);
  for (data += 256, size -= 256; size >= 256; data += 256, size -= 256) {
    z0 = fold_onto(z0, k2048, _mm512_loadu_si512(data));
    z1 = fold_onto(z1, k2048, _mm512_loadu_si512(data + 64));
    z2 = fold_onto(z2, k2048, _mm512_loadu_si512(data + 128));
    z3 = fold_onto(z3, k2048, _mm512_loadu_si512(data + 192));
  }
  z0 = fold_onto(fold_onto(fold_onto(z0, k512, z1), k512, z2), k512, z3);
  for (; size >= 64; data += 64, size -= 64) z0 = fold_onto(z0, k512, _mm512_loadu_si512(data));
  // Lanes 0 to 2 are 384, 256 and 128 bits before lane 3.
  alignas(64) std::byte lanes[64];
  _mm512_store_si512(lanes, z0);
  __m128i x = load128(lanes + 48);
  x = fold_onto(load128(lanes), _mm_set_epi64x(kHigh384, kLow384), x);
  x = fold_onto(load128(lanes + 16), _mm_set_epi64x(kHigh256, kLow256), x);
  x = fold_onto(load128(lanes + 32), _mm_set_epi64x(kHigh128, kLow128), x);
  return finish(x, data, size);
}

// As fold_every_16, four blocks at a time in 512-bit registers: the lanes after blocks j to j + 3
// are the lane after block j - 1 carried 128 to 512 bits forward, plus the blocks folded onto each
// other (a prefix in two steps), so that the step from one group to the next is one carry; then
// the four lanes are reduced at once.
ORBELANTH_FOLD512 void fold_every_16_by_4(std::uint32_t state, const std::byte* data, std::size_t size,
                                          std::uint32_t* out) noexcept {
  const std::size_t blocks = size / 16;
  if (blocks == 0) return;
  const __m512i k128 = _mm512_set_epi64(kHigh128, kLow128, kHigh128, kLow128, kHigh128, kLow128, kHigh128, kLow128);
  const __m512i k256 = _mm512_set_epi64(kHigh256, kLow256, kHigh256, kLow256, kHigh256, kLow256, kHigh256, kLow256);
  const __m512i powers = _mm512_set_epi64(kHigh512, kLow512, kHigh384, kLow384, kHigh256, kLow256, kHigh128, kLow128);
  const __m512i to32 = _mm512_set_epi64(0, kTo32, 0, kTo32, 0, kTo32, 0, kTo32);
  const __m512i barrett = _mm512_set_epi64(kMu, kPoly, kMu, kPoly, kMu, kPoly, kMu, kPoly);
  const __m512i low32 = _mm512_set_epi64(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
                                         0xFFFFFFFF, 0xFFFFFFFF);
  const __m512i ones = _mm512_set_epi64(-1, -1, -1, -1, -1, -1, -1, -1);
  const __m512i zero = _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, 0);
  const __m128i first = _mm_xor_si128(load128(data), _mm_cvtsi32_si128(static_cast<int>(state)));
  out[0] = ~reduce(first);
  // The lane after the last block done, in all four places.
  const __m512i first_lane = _mm512_zextsi128_si512(first);
  __m512i carried = _mm512_maskz_shuffle_i64x2(0xFF, first_lane, first_lane, 0x00);
  for (std::size_t j = 1; j < blocks; j += 4) {
    const std::size_t count = std::min<std::size_t>(4, blocks - j);
    const auto present = static_cast<__mmask8>((1u << (2 * count)) - 1);
    const __m512i d = count == 4 ? _mm512_loadu_si512(data + 16 * j) : _mm512_maskz_loadu_epi64(present, data + 16 * j);
    __m512i prefix = fold_onto(_mm512_maskz_alignr_epi64(0xFF, d, zero, 6), k128, d);
    prefix = fold_onto(_mm512_maskz_alignr_epi64(0xFF, prefix, zero, 4), k256, prefix);
    __m512i z = fold_onto(carried, powers, prefix);
    carried = _mm512_maskz_shuffle_i64x2(0xFF, z, z, 0xFF);
    // reduce, lane by lane.
    __m512i t = _mm512_clmulepi64_epi128(z, k128, 0x10);
    z = _mm512_xor_si512(_mm512_maskz_shuffle_epi32(0x3333, z, static_cast<_MM_PERM_ENUM>(0xFE)), t);
    t = _mm512_maskz_shuffle_epi32(0x7777, z, static_cast<_MM_PERM_ENUM>(0xF9));
    z = _mm512_xor_si512(_mm512_clmulepi64_epi128(_mm512_and_si512(z, low32), to32, 0x00), t);
    t = _mm512_and_si512(_mm512_clmulepi64_epi128(_mm512_and_si512(z, low32), barrett, 0x10), low32);
    z = _mm512_xor_si512(z, _mm512_clmulepi64_epi128(t, barrett, 0x00));
    // The CRC values are the lanes' second dwords; compress-stores are slow on some processors.
    const __m512i packed = _mm512_maskz_compress_epi32(0x2222, _mm512_xor_si512(z, ones));
    _mm512_mask_storeu_epi32(out + j, static_cast<__mmask16>((1u << count) - 1), packed);
  }
}

#endif

// The CRC continuing `crc` over `size` bytes: `fold` over their whole 16-byte blocks (its state is
// the register, the CRC value inverted) and zlib over the rest.
template <typename Fold>
std::uint32_t fold_then_zlib(const Fold& fold, std::uint32_t crc, const std::byte* data, std::size_t size) noexcept {
  const std::size_t blocks = size & ~std::size_t{15};
  crc = ~fold(~crc, data, blocks);
  return blocks == size ? crc : zlib_crc32(crc, data + blocks, size - blocks);
}

Crc32Method best_method() noexcept {
  static const Crc32Method best = crc32_supported(Crc32Method::Fold512)   ? Crc32Method::Fold512
                                  : crc32_supported(Crc32Method::Fold128) ? Crc32Method::Fold128
                                                                          : Crc32Method::Zlib;
  return best;
}

}  // namespace

bool crc32_supported(Crc32Method method) noexcept {
  switch (method) {
    case Crc32Method::Zlib: return true;
    case Crc32Method::Fold128:
#if defined(ORBELANTH_CRC32_FOLD)
      return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
#else
      return false;
#endif
    case Crc32Method::Fold512:
#if defined(ORBELANTH_CRC32_FOLD)
      return crc32_supported(Crc32Method::Fold128) && __builtin_cpu_supports("avx512f") &&
             __builtin_cpu_supports("vpclmulqdq");
#else
      return false;
#endif
  }
  return false;
}

std::uint32_t crc32_extend_by([[maybe_unused]] Crc32Method method, std::uint32_t crc,
                              std::span<const std::byte> bytes) noexcept {
  const std::byte* data = bytes.data();
  const std::size_t size = bytes.size();
#if defined(ORBELANTH_CRC32_FOLD)
  if (method == Crc32Method::Fold512 && size >= 256) return fold_then_zlib(fold512, crc, data, size);
  if (method != Crc32Method::Zlib && size >= 64) return fold_then_zlib(fold128, crc, data, size);
#endif
  return zlib_crc32(crc, data, size);
}

std::uint32_t crc32_by(Crc32Method method, std::span<const std::byte> bytes) noexcept {
  return crc32_extend_by(method, 0, bytes);
}

void crc32_extend_every_16_by([[maybe_unused]] Crc32Method method, std::uint32_t crc, std::span<const std::byte> bytes,
                              std::span<std::uint32_t> out) noexcept {
  const std::size_t blocks = bytes.size() / 16;
#if defined(ORBELANTH_CRC32_FOLD)
  if (method == Crc32Method::Fold512) return fold_every_16_by_4(~crc, bytes.data(), blocks * 16, out.data());
  if (method == Crc32Method::Fold128) return fold_every_16(~crc, bytes.data(), blocks * 16, out.data());
#endif
  for (std::size_t i = 0; i < blocks; ++i) out[i] = crc = zlib_crc32(crc, bytes.data() + 16 * i, 16);
}

std::uint32_t crc32(std::span<const std::byte> bytes) noexcept { return crc32_extend_by(best_method(), 0, bytes); }

std::uint32_t crc32_extend(std::uint32_t crc, std::span<const std::byte> bytes) noexcept {
  return crc32_extend_by(best_method(), crc, bytes);
}

void crc32_extend_every_16(std::uint32_t crc, std::span<const std::byte> bytes, std::span<std::uint32_t> out) noexcept {
  crc32_extend_every_16_by(best_method(), crc, bytes, out);
}

}  // namespace storage::wal
