#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

namespace storage::wal {

// One log record on disk. Frames follow each other without padding; the file has no header, magic
// or version. All header fields are big-endian.
//
//   offset  size  field
//        0     8  lsn     log sequence number of the frame
//        8     4  crc32   CRC-32 (IEEE, reflected 0xEDB88320, init and final xor 0xFFFFFFFF) of the
//                         payload exactly as stored
//       12     4  len     number of payload bytes as stored
//       16   len  payload the at-rest cipher's output for the owner's record
struct WalFrame {
  static constexpr std::size_t kLsnOffset = 0;
  static constexpr std::size_t kCrcOffset = 8;
  static constexpr std::size_t kLenOffset = 12;
  static constexpr std::size_t kHeaderSize = 16;
  // The largest stored payload a frame can describe.
  static constexpr std::uint64_t kMaxPayload = std::numeric_limits<std::uint32_t>::max();

  std::uint64_t lsn = 0;
  std::uint32_t crc32 = 0;
  std::uint32_t len = 0;

  friend bool operator==(const WalFrame&, const WalFrame&) = default;
};

static_assert(WalFrame::kCrcOffset == WalFrame::kLsnOffset + sizeof(std::uint64_t));
static_assert(WalFrame::kLenOffset == WalFrame::kCrcOffset + sizeof(std::uint32_t));
static_assert(WalFrame::kHeaderSize == WalFrame::kLenOffset + sizeof(std::uint32_t));

using FrameHeaderBytes = std::array<std::byte, WalFrame::kHeaderSize>;

// The 16 header bytes of `frame`.
FrameHeaderBytes encode_frame_header(const WalFrame& frame) noexcept;

// The header fields of 16 bytes read from the file; any bytes decode.
WalFrame decode_frame_header(std::span<const std::byte, WalFrame::kHeaderSize> bytes) noexcept;

// CRC-32 of `payload` as the frame stores it.
std::uint32_t frame_crc32(std::span<const std::byte> payload) noexcept;

}  // namespace storage::wal
