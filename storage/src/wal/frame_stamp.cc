/*
 * Pairs an lsn with the CRC-32 of the given plaintext bytes as a FrameStamp.
 */
#include "storage/wal/frame_stamp.h"

#include "wal/crc32.h"

namespace storage::wal {

FrameStamp plaintext_stamp(std::uint64_t lsn, std::span<const std::byte> plaintext) noexcept {
  return FrameStamp{lsn, crc32(plaintext)};
}

}  // namespace storage::wal
