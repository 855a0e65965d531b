#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>

#include "storage/wal/at_rest_cipher.h"
#include "storage/wal/wal.h"
#include "storage/wal/wal_error.h"
#include "storage/wal/wal_file.h"

namespace storage::wal {

// What a read of the whole log found. The reader never changes the file; its caller cuts.
struct FrameScan {
  std::uint64_t last_lsn = 0;  // lsn of the last intact frame in file order, 0 if none
  std::uint64_t good_end = 0;  // end offset of the last intact frame
  bool cut = false;            // whether the bytes after good_end are to be cut off
  bool regressed = false;      // whether the cut begins at a frame whose lsn does not increase
};

// A consumer of stamped frames that hands `consumer` each frame's lsn and plaintext. Borrows
// `consumer` for as long as it is used.
WalFrameConsumer by_lsn(const WalConsumer& consumer);

// Reads every frame of `file` from offset 0 and hands each intact one (its stamp and plaintext) to
// `consumer`. The file ends cleanly at a frame boundary. A tail that ends inside a frame or whose
// length runs past the file length (read once at the start) is reported as `cut`; no buffer is
// allocated for a length the file cannot hold. A checksum mismatch is reported as `cut` when `truncate_on_corruption`, else
// fails CrcMismatch. Lsns strictly increase, from above 0: an intact frame whose lsn is not above
// the last one is damage. When only torn bytes or more such frames follow it to the end of the
// file, it is a torn tail and reported as `cut`; when an intact frame with a higher lsn or a
// checksum mismatch follows, the log is damaged inside and it is handled as a checksum mismatch.
// Other errors: Io (read failed), Encryption (decrypt failed), the consumer's.
// A CrcMismatch is logged as an error first, naming `path` (the file's, for the log only), the
// damaged frame's lsn (as its header stores it) and its byte offset: cutting the file there lets
// the log open, without that frame and every later one.
// With `stop_after_lsn`, the read ends cleanly right after the frame of that lsn, or before the
// payload of a frame whose lsn is above it, so that nothing past it is read or decrypted.
[[nodiscard]] std::expected<FrameScan, WalError> read_frames(
    WalFile& file, const std::filesystem::path& path, bool truncate_on_corruption, const AtRestCipher& cipher,
    const WalFrameConsumer& consumer, std::uint64_t stop_after_lsn = std::numeric_limits<std::uint64_t>::max());

}  // namespace storage::wal
