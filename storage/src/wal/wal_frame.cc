/*
 * Encodes and decodes the fixed-size frame header as big-endian lsn, crc and length at the offsets
 * WalFrame gives. It also computes the payload CRC the header carries.
 */
#include "storage/wal/wal_frame.h"

#include "wal/crc32.h"

namespace storage::wal {

namespace {

template <typename T>
void store_be(std::byte* out, T value) noexcept {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out[sizeof(T) - 1 - i] = static_cast<std::byte>(value & 0xFF);
    value = static_cast<T>(value >> 8);
  }
}

template <typename T>
T load_be(const std::byte* in) noexcept {
  T value = 0;
  // Shifts in each byte from the first, the inverse of store_be.
  for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>((value << 8) | std::to_integer<T>(in[i]));
  return value;
}

}  // namespace

FrameHeaderBytes encode_frame_header(const WalFrame& frame) noexcept {
  FrameHeaderBytes out{};
  store_be(out.data() + WalFrame::kLsnOffset, frame.lsn);
  store_be(out.data() + WalFrame::kCrcOffset, frame.crc32);
  store_be(out.data() + WalFrame::kLenOffset, frame.len);
  return out;
}

WalFrame decode_frame_header(std::span<const std::byte, WalFrame::kHeaderSize> bytes) noexcept {
  return WalFrame{load_be<std::uint64_t>(bytes.data() + WalFrame::kLsnOffset),
                  load_be<std::uint32_t>(bytes.data() + WalFrame::kCrcOffset),
                  load_be<std::uint32_t>(bytes.data() + WalFrame::kLenOffset)};
}

std::uint32_t frame_crc32(std::span<const std::byte> payload) noexcept { return crc32(payload); }

}  // namespace storage::wal
