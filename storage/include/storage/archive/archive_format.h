#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>

// The archive format shared by graph log payloads, snapshot files and the snapshot catalog: a
// position-independent layout whose variable-sized parts (string bytes, arrays, hash tables) come
// before the objects that refer to them, and whose root object fills the last bytes of the buffer.
//
// - Integers and floats are little-endian; floats are IEEE 754 binary32.
// - A position is a byte index from the start of the buffer; alignment rules are rules on
//   positions (the buffer is taken to start 8-aligned).
// - A relative offset is a signed 32-bit integer: target position minus the position of the first
//   byte of the field holding it.
// - Bytes not described (padding, alignment gaps, unused tails of objects) are written as 0x00 and
//   ignored by readers.
//
// StrField, 8 bytes, alignment 4: one UTF-8 text.
//   inline, 0 to 8 bytes:   the bytes, then 0xFF up to byte 7 (an 8-byte text has no 0xFF)
//   out of line, 9 bytes up to 2^30 - 1:
//     0  u32  encoded length = (len & 0x3F) | 0x80 | ((len >> 6) << 8); byte 0 is 0x80..0xBF
//     4  i32  relative offset of the text bytes (no terminator, no alignment)
//
// VecField, 8 bytes, alignment 4: a list of fixed-size elements.
//     0  i32  relative offset of the first element (aligned to the element; set for empty lists)
//     4  u32  element count
//
// MapField, 12 bytes, alignment 4: a map from text to text.
//     0  i32  relative offset of control byte 0 of its SlotTable (1 for an empty map)
//     4  u32  entry count n
//     8  u32  capacity c = max(n + 1, floor(8n / 7)) (0 for an empty map, which has no table)
//
// SlotTable, alignment 4, with P = c rounded up to 16 and K = P + 15:
//     c slot entries of 16 bytes in descending slot order, so slot i starts 16 * (i + 1) bytes
//     before the control bytes: key StrField then value StrField, or 16 zero bytes when empty;
//     then K control bytes: byte i < c is 0xFF (empty) or the key hash >> 57; byte c + j repeats
//     byte j for j < min(c, K - c); bytes beyond stay 0xFF.
namespace storage::archive {

static_assert(std::endian::native == std::endian::little,
              "archive scalars and arrays are copied as they lie in memory");
static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559);

struct StrField {
  static constexpr std::size_t kSize = 8;
  static constexpr std::size_t kAlign = 4;
  static constexpr std::size_t kMaxInline = 8;
  static constexpr std::uint64_t kMaxLength = (std::uint64_t{1} << 30) - 1;
  static constexpr std::byte kInlineFill{0xFF};

  static constexpr std::uint32_t encode_length(std::uint32_t len) noexcept {
    return (len & 0x3F) | 0x80 | ((len >> 6) << 8);
  }
  static constexpr std::uint32_t decode_length(std::uint32_t raw) noexcept {
    return (raw & 0x3F) | ((raw >> 2) & ~std::uint32_t{0x3F});
  }
  // Whether a field starting with `first` holds its text out of line.
  static constexpr bool is_out_of_line(std::byte first) noexcept {
    return (std::to_integer<unsigned>(first) & 0xC0) == 0x80;
  }
};
static_assert(StrField::encode_length(9) == 0x89);
static_assert(StrField::encode_length(100) == 0x1A4);
static_assert(StrField::decode_length(StrField::encode_length(StrField::kMaxLength)) == StrField::kMaxLength);

struct VecField {
  static constexpr std::size_t kSize = 8;
  static constexpr std::size_t kAlign = 4;
  static constexpr std::size_t kCountOffset = 4;
};

struct MapField {
  static constexpr std::size_t kSize = 12;
  static constexpr std::size_t kAlign = 4;
  static constexpr std::size_t kLenOffset = 4;
  static constexpr std::size_t kCapacityOffset = 8;
  static constexpr std::int32_t kEmptyOffset = 1;

  // c for a map of n > 0 entries.
  static constexpr std::uint64_t capacity_for(std::uint64_t n) noexcept {
    const std::uint64_t loaded = n * 8 / 7;
    return loaded > n + 1 ? loaded : n + 1;
  }
};
static_assert(MapField::capacity_for(1) == 2 && MapField::capacity_for(7) == 8);
static_assert(MapField::capacity_for(8) == 9 && MapField::capacity_for(14) == 16);
static_assert(MapField::capacity_for(100) == 114);

struct SlotTable {
  static constexpr std::size_t kEntrySize = 16;  // key StrField, value StrField
  static constexpr std::size_t kGroup = 16;      // control bytes looked at per probe
  static constexpr std::size_t kAlign = 4;
  static constexpr std::byte kEmpty{0xFF};

  // P: the capacity rounded up to a whole group.
  static constexpr std::uint64_t padded(std::uint64_t capacity) noexcept {
    return (capacity + kGroup - 1) / kGroup * kGroup;
  }
  // K: the number of control bytes.
  static constexpr std::uint64_t control_count(std::uint64_t capacity) noexcept {
    return padded(capacity) + kGroup - 1;
  }
};
static_assert(SlotTable::kEntrySize == 2 * StrField::kSize);
static_assert(SlotTable::control_count(2) == 31);

// The 64-bit hash that places a map key in its SlotTable: multiply-rotate over the key's bytes in
// little-endian words of 8, then 4, 2 and 1 bytes, closed by the value 0xFF.
constexpr std::uint64_t key_hash(std::string_view key) noexcept {
  constexpr std::uint64_t kSeed = 0x517cc1b727220a95ull;
  std::uint64_t h = 0;
  auto mix = [&](std::uint64_t word) { h = (std::rotl(h, 5) ^ word) * kSeed; };
  // Fixed sizes, so that each read is one load rather than a call.
  auto word = [&]<std::size_t N>(std::size_t at) {
    if !consteval {
      if constexpr (N == 8) {
        std::uint64_t w;
        std::memcpy(&w, key.data() + at, N);  // little-endian host
        return w;
      } else if constexpr (N == 4) {
        std::uint32_t w;
        std::memcpy(&w, key.data() + at, N);
        return std::uint64_t{w};
      } else if constexpr (N == 2) {
        std::uint16_t w;
        std::memcpy(&w, key.data() + at, N);
        return std::uint64_t{w};
      } else {
        return std::uint64_t{static_cast<unsigned char>(key[at])};
      }
    } else {
      std::uint64_t w = 0;
      for (std::size_t i = 0; i < N; ++i) w |= std::uint64_t{static_cast<unsigned char>(key[at + i])} << (8 * i);
      return w;
    }
  };
  std::size_t at = 0;
  for (; key.size() - at >= 8; at += 8) mix(word.template operator()<8>(at));
  if (key.size() - at >= 4) {
    mix(word.template operator()<4>(at));
    at += 4;
  }
  if (key.size() - at >= 2) {
    mix(word.template operator()<2>(at));
    at += 2;
  }
  if (key.size() - at >= 1) mix(word.template operator()<1>(at));
  mix(0xFF);
  return h;
}
static_assert(key_hash("k") == 0x3406ce46cd6d6576ull);
static_assert((key_hash("k") >> 57) == 0x1A);

// Little-endian scalars at a position of a buffer; the caller has checked the bounds.
template <typename T>
T load(std::span<const std::byte> buffer, std::uint64_t position) noexcept {
  T value;
  std::memcpy(&value, buffer.data() + position, sizeof(T));
  return value;
}

template <typename T>
void store(std::span<std::byte> buffer, std::uint64_t position, T value) noexcept {
  std::memcpy(buffer.data() + position, &value, sizeof(T));
}

}  // namespace storage::archive
