#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>

#include "storage/wal/at_rest_cipher.h"
#include "storage/wal/wal.h"
#include "storage/wal/wal_error.h"
#include "storage/wal/wal_file.h"
#include "storage/wal/wal_options.h"

namespace storage::wal {

// Where a read of the log ended.
enum class ScanEnd : std::uint8_t {
  Clean,     // at the end of the file, or right after the frame of stop_after_lsn
  TornTail,  // at bytes a crash can leave at the end of a log: the caller cuts them
  Damaged,   // at a damaged frame, under truncate_on_corruption: the caller cuts it and all after it
};

// What a read of the whole log found. The reader never changes the file; its caller cuts.
struct FrameScan {
  std::uint64_t last_lsn = 0;  // lsn of the last intact frame in file order, 0 if none
  std::uint64_t good_end = 0;  // end offset of the last intact frame: where a cut leaves the file
  ScanEnd end = ScanEnd::Clean;
};

// A consumer of stamped frames that hands `consumer` each frame's lsn and plaintext. Borrows
// `consumer` for as long as it is used.
WalFrameConsumer by_lsn(const WalConsumer& consumer);

// Reads every frame of `file` from offset 0 up to the file length read at the start, and hands each
// intact one (where it lies, FrameAt, and its plaintext) to `consumer`. An intact frame has the lsn
// after the one before it (for the first frame, any lsn from 1 to `options.max_first_lsn`), a
// length that fits in the file and a payload whose CRC-32 matches its header; a frame of no payload
// is intact only under EmptyFrames::Intact and when something other than zeros follows it. At the
// first frame that is not intact, the read ends:
//  - TornTail when the bytes from there to the end of the file are what a crash can leave (zeros,
//    a partial header, or a frame of an lsn it could carry that runs past the end without its
//    whole payload, with no whole frame at any byte offset after it; see judge_log_end);
//  - otherwise the log is damaged: a whole frame failing its checksum, a header that does not fit
//    (a changed lsn, a first lsn above max_first_lsn, a changed length, zeros followed by other
//    bytes, an empty frame under EmptyFrames::Damaged). With `options.truncate_on_corruption` the
//    read ends Damaged; without it the read fails CrcMismatch after an error line naming `path`
//    (the file's, for the log only), the `offset` of the frame that cannot be trusted, its `lsn`
//    and `len` as its header stores them and the `last_intact_lsn`: cutting the file at that
//    offset lets the log open with every frame before it. A first frame above max_first_lsn fails
//    so even with truncate_on_corruption, after the error line "log frame header is damaged" at
//    offset 0, or under FirstFrameAbove::SnapshotMissing "log begins after frames that no snapshot
//    file holds" with `max_first_lsn` and the `missing_snapshot_lsn` (its lsn - 1) such a file
//    would carry.
//  - a first frame whose lsn the frames after it do not follow fails so too (CrcMismatch, whatever
//    truncate_on_corruption says), in two cases: its lsn is one no first frame carries (0, or above
//    max_first_lsn), while it and the second frame are whole and the second carries an lsn that
//    follows one the first frame may carry; or its lsn is one it may carry, the second frame is
//    whole but carries an lsn that would follow another one the first frame may carry (only
//    possible with max_first_lsn above 1), and no third frame follows the first one's lsn (which
//    would show the second's lsn changed instead). The error line "log's first frame carries an
//    lsn that the frames after it do not follow" names offset 0, the first frame's `lsn` as
//    stored, the `next_lsn` of the second and `max_first_lsn`. A cut cannot mend this: it would
//    throw every frame away, or keep the first frame under an lsn that may be wrong. The lines on
//    a first frame above max_first_lsn (above) are for one whose second frame does not so follow.
// Only a read that meets a frame that is not intact looks at the bytes after it; a sound log costs
// one pass. No buffer is allocated for a length the file cannot hold. The sync policy and
// min_last_lsn are not used: the caller cuts. Other errors: Io (a read failed, or memory ran out
// for a payload or for the judgement of the end; logged with `path` and `offset`), Encryption
// (decrypt failed), the consumer's.
// With `stop_after_lsn`, the read ends cleanly right after the frame of that lsn, or before the
// payload of a frame whose lsn is above it, so that nothing past it is read or decrypted.
[[nodiscard]] std::expected<FrameScan, WalError> read_frames(
    WalFile& file, const std::filesystem::path& path, const WalOptions& options, const AtRestCipher& cipher,
    const WalFrameConsumer& consumer, std::uint64_t stop_after_lsn = std::numeric_limits<std::uint64_t>::max());

}  // namespace storage::wal
