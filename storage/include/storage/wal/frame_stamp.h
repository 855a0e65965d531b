#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace storage::wal {

// Names one frame of one log: its lsn and the checksum the frame carries in the log (wal_frame.h:
// the CRC-32 of its payload as stored, the cipher's output), so that a stamp holds nothing that
// the log itself does not hold in the clear. A side file derived from the log (the vector index
// file, the snapshot catalog) carries the stamps of frames the log held when the file was written,
// and an open that replays the log checks that the log still holds them, so that a file of another
// log is not taken for this one's. Two logs that store the same bytes at the same lsn share that
// frame's stamp. Lsn 0 names no frame (a log without frames). A plain value.
struct FrameStamp {
  std::uint64_t lsn = 0;
  std::uint32_t crc = 0;

  friend bool operator==(const FrameStamp&, const FrameStamp&) = default;
};

// What the checksum of a stamp covers.
enum class StampForm : std::uint8_t {
  // The frame's payload as the log stores it: the frame's own checksum. Every stamp written now.
  Stored,
  // The frame's plaintext payload. Side files written by earlier versions hold such stamps; they
  // are only ever checked, never written again.
  Plaintext,
};

// The stamp of the frame at `lsn` in the earlier form (StampForm::Plaintext): the CRC-32 of its
// plaintext payload.
FrameStamp plaintext_stamp(std::uint64_t lsn, std::span<const std::byte> plaintext) noexcept;

}  // namespace storage::wal
