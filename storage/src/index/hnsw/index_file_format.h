#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// The vector index file beside the graph log: a 64-byte header, then the index in its serialized
// form (HnswIndex::save: usearch's own form, followed by the key table that names the entry of
// each id held; every other entry is a tombstone), nothing after it. All header fields are big-endian.
//
//   offset  size  field
//        0     8  magic       "ORBHNSW\n"
//        8     4  version     3 (1 and 2: earlier forms, see kEarlierVersions)
//       12     4  reserved    0
//       16     8  lsn         the last log frame whose changes the index holds
//       24     4  frame_crc   the checksum that frame carries in the log (identifies the frame)
//       28     4  dimension   length of every vector held
//       32     8  count       number of distinct vectors held (nodes sharing one count once)
//       40     8  body_len    bytes of the serialized index after the header
//       48     4  body_crc    CRC-32 of those bytes
//       52     8  reserved    0
//       60     4  header_crc  CRC-32 of bytes 0 to 59
//       64  body  the serialized index
//
// CRC-32 is the log's (IEEE, reflected 0xEDB88320, init and final xor 0xFFFFFFFF). The file is
// derived data: it is written whole to a temporary sibling and renamed over the old one, and any
// file that fails a check is ignored, never repaired.
namespace storage::index::hnsw::index_file_format {

inline constexpr std::string_view kMagic = "ORBHNSW\n";
inline constexpr std::uint32_t kVersion = 3;
// Files of versions 1 and 2 were written by servers whose adds could take a removed entry's slot
// and so cut other entries off the graph: such a file may hold a vector that no search reaches, so
// it is never loaded.
inline constexpr std::uint32_t kEarlierVersions = 2;

inline constexpr std::size_t kMagicOffset = 0;
inline constexpr std::size_t kVersionOffset = 8;
inline constexpr std::size_t kLsnOffset = 16;
inline constexpr std::size_t kFrameCrcOffset = 24;
inline constexpr std::size_t kDimensionOffset = 28;
inline constexpr std::size_t kCountOffset = 32;
inline constexpr std::size_t kBodyLenOffset = 40;
inline constexpr std::size_t kBodyCrcOffset = 48;
inline constexpr std::size_t kHeaderCrcOffset = 60;
inline constexpr std::size_t kHeaderSize = 64;

static_assert(kMagic.size() == kVersionOffset - kMagicOffset);
static_assert(kLsnOffset == kVersionOffset + 2 * sizeof(std::uint32_t));
static_assert(kFrameCrcOffset == kLsnOffset + sizeof(std::uint64_t));
static_assert(kDimensionOffset == kFrameCrcOffset + sizeof(std::uint32_t));
static_assert(kCountOffset == kDimensionOffset + sizeof(std::uint32_t));
static_assert(kBodyLenOffset == kCountOffset + sizeof(std::uint64_t));
static_assert(kBodyCrcOffset == kBodyLenOffset + sizeof(std::uint64_t));
static_assert(kHeaderCrcOffset == kBodyCrcOffset + sizeof(std::uint32_t) + sizeof(std::uint64_t));
static_assert(kHeaderSize == kHeaderCrcOffset + sizeof(std::uint32_t));

using HeaderBytes = std::array<std::byte, kHeaderSize>;

template <typename T>
void put_be(HeaderBytes& out, std::size_t at, T value) noexcept {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out[at + i] = static_cast<std::byte>(value >> (8 * (sizeof(T) - 1 - i)));
  }
}

template <typename T>
T get_be(std::span<const std::byte, kHeaderSize> in, std::size_t at) noexcept {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>((value << 8) | static_cast<T>(in[at + i]));
  return value;
}

}  // namespace storage::index::hnsw::index_file_format
