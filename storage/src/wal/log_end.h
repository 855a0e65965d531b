#pragma once

#include <cstdint>
#include <expected>
#include <system_error>

#include "storage/wal/wal_file.h"

namespace storage::wal {

// What the bytes from the first frame a read cannot take to the end of the file are.
enum class LogEnd : std::uint8_t {
  Torn,     // what a crash can leave at the end of a log: the reader's caller cuts them
  Damaged,  // bytes changed after they were written, inside the log or in its last frame
};

// Judges the bytes of `file` from `offset`, where the frame after the one of `last_lsn` would
// start, to `file_length`; the frame there may carry an lsn from `last_lsn` + 1 to `max_lsn` (more
// than one only for the first frame of a log, see WalOptions::max_first_lsn). They are Torn when a
// crash can have left them and nothing whole follows:
//  - zeros only (the file grew and nothing reached the disk there);
//  - fewer bytes than a frame header (a partial header);
//  - a frame of such an lsn whose length runs past `file_length` and whose bytes after the header
//    are not its whole payload (their CRC-32 is not the header's), with no whole frame at any byte
//    offset after `offset`: a whole frame has a length that fits, an lsn above `last_lsn` by at
//    most `max_lsn` - `last_lsn` - 1 plus one per header's worth of bytes after `offset` (the lsn
//    of the frame at `offset` may be damaged too, so any it could carry counts) and a payload whose
//    CRC-32 matches its header (search_tail).
// Anything else is Damaged. Reads only, never past `file_length`. Costs a read of the bytes
// judged, once, and time linear in their number (search_tail). Errors: the read's.
[[nodiscard]] std::expected<LogEnd, std::error_code> judge_log_end(WalFile& file, std::uint64_t offset,
                                                                 std::uint64_t last_lsn, std::uint64_t max_lsn,
                                                                 std::uint64_t file_length);

// Whether the bytes of `file` from `offset` to `file_length` are all zero (true when there are none).
[[nodiscard]] std::expected<bool, std::error_code> only_zeros(WalFile& file, std::uint64_t offset,
                                                              std::uint64_t file_length);

}  // namespace storage::wal
