#include "wal/crc32_combine.h"

#include <array>

namespace storage::wal {

namespace {

constexpr std::uint32_t kReflectedPoly = 0xEDB88320;
constexpr std::uint32_t kOne = 0x80000000;  // x^0
constexpr std::uint32_t kTableSize = 1u << 16;

// Shift and add over the bits of `a`, x^0 first, `b` times x as it goes.
std::uint32_t multiply_bitwise(std::uint32_t a, std::uint32_t b) noexcept {
  std::uint32_t product = 0;
  for (std::uint32_t bit = kOne; bit != 0 && a != 0; bit >>= 1) {
    if ((a & bit) != 0) {
      product ^= b;
      a &= ~bit;
    }
    b = (b & 1) != 0 ? (b >> 1) ^ kReflectedPoly : b >> 1;
  }
  return product;
}

[[maybe_unused]] bool clmul_supported() noexcept {
  static const bool supported = crc32_supported(Crc32Method::Fold128);
  return supported;
}

// x^(8 lo) and x^(8 · 65536 · hi) mod P for every 16-bit lo and hi. Held in static storage, so that
// building them allocates nothing: a search that runs out of memory fails where it allocates, never
// in here.
struct ShiftTables {
  ShiftTables() noexcept {
    const std::uint32_t x8 = kOne >> 8;
    low[0] = kOne;
    for (std::uint32_t i = 1; i < kTableSize; ++i) low[i] = crc32_multiply(low[i - 1], x8);
    const std::uint32_t step = crc32_multiply(low[kTableSize - 1], x8);  // x^(8 · 65536)
    high[0] = kOne;
    for (std::uint32_t i = 1; i < kTableSize; ++i) high[i] = crc32_multiply(high[i - 1], step);
  }

  std::array<std::uint32_t, kTableSize> low;
  std::array<std::uint32_t, kTableSize> high;
};

const ShiftTables& shift_tables() {
  static const ShiftTables tables;
  return tables;
}

}  // namespace

std::uint32_t crc32_multiply_by([[maybe_unused]] Crc32Method method, std::uint32_t a, std::uint32_t b) noexcept {
#if defined(ORBELANTH_CRC32_CLMUL)
  if (method != Crc32Method::Zlib) return crc32_multiply_clmul(a, b);
#endif
  return multiply_bitwise(a, b);
}

std::uint32_t crc32_multiply(std::uint32_t a, std::uint32_t b) noexcept {
#if defined(ORBELANTH_CRC32_CLMUL)
  if (clmul_supported()) return crc32_multiply_clmul(a, b);
#endif
  return multiply_bitwise(a, b);
}

Crc32Shift::Crc32Shift(std::uint32_t bytes) noexcept : bytes_(bytes) {
  const ShiftTables& tables = shift_tables();
  const std::uint32_t low = tables.low[bytes & (kTableSize - 1)];
  const std::uint32_t high_bits = bytes >> 16;
  multiplier_ = high_bits == 0 ? low : crc32_multiply(low, tables.high[high_bits]);
}

std::uint32_t crc32_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint32_t length_b) noexcept {
  return Crc32Shift(length_b)(crc_a) ^ crc_b;
}

}  // namespace storage::wal
