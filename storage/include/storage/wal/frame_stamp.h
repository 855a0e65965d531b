#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace storage::wal {

// Names one frame of one log: its lsn and the CRC-32 (the frames' own, see wal_frame.h) of its
// plaintext payload. A side file derived from the log (the vector index file, the snapshot catalog)
// carries the stamps of frames the log held when the file was written, and an open that replays
// the log checks that the log still holds them, so that a file of another log is not taken for
// this one's. Two logs that hold the same payload at the same lsn share that frame's stamp. Lsn 0
// names no frame (a log without frames). A plain value.
struct FrameStamp {
  std::uint64_t lsn = 0;
  std::uint32_t crc = 0;

  friend bool operator==(const FrameStamp&, const FrameStamp&) = default;
};

// The stamp of the frame at `lsn` whose plaintext payload is `plaintext`.
FrameStamp frame_stamp(std::uint64_t lsn, std::span<const std::byte> plaintext) noexcept;

}  // namespace storage::wal
