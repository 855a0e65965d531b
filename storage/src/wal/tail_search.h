#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <system_error>

#include "storage/wal/wal_file.h"

namespace storage::wal {

// What follows a frame header whose length runs past the end of its log.
struct TailSearch {
  // Whether a whole frame starts at some byte offset after the header (see search_tail).
  bool whole_frame = false;
  // The CRC-32 of the bytes from the end of the header to the end of the file: whether they are
  // the header's whole payload. Set only when no whole frame was found, since the search stops at
  // the first.
  std::uint32_t crc_after_header = 0;
};

// The piece of the file search_tail reads at a time.
inline constexpr std::size_t kTailSearchPiece = std::size_t{1} << 16;

// How search_tail picks the byte offsets whose header it looks at in full, by comparing a header's
// leading lsn bytes and its length's bytes, and multiplies for those it takes: one offset and one
// multiplication at a time (Portable); many offsets at once with SSE2 or AVX2 and carry-less
// multiplications (where the processor has them); with AVX-512 (BW), multiplying eight at a time
// with VPCLMULQDQ. Best: the widest this processor has. For tests that compare them.
enum class HeaderScan : std::uint8_t { Best, Portable, Sse2, Avx2, Avx512 };
// Whether this processor can run `scan`.
bool header_scan_supported(HeaderScan scan) noexcept;

// Searches the bytes of `file` after the frame header at `offset` up to `file_length` (at least
// offset + 16) for a whole frame: one that starts at a byte offset above `offset`, whose length is
// not 0 and fits before `file_length`, whose lsn is above `base_lsn` by at most
// `base_slack` + (file_length - offset) / 16 (the frame at `offset` may carry any lsn from
// base_lsn + 1 to base_lsn + 1 + base_slack, and each header's worth of the bytes judged adds one),
// and whose payload's CRC-32 matches its header. A frame of no payload proves nothing: its
// checksum covers no byte.
// One pass, reading each byte once in pieces of `piece_bytes` (a power of two, at least 16), in
// time linear in the bytes whatever they hold: the running CRC-32 from offset + 16 is known at
// every 16th byte of the piece being read, each header that could start a whole frame gets the
// value that running CRC must have at its payload's end (see crc32_combine.h), and the pass checks
// it on reaching that end.
// Memory: about one and a half pieces' worth, 16 bytes per piece of the bytes searched, 512 KiB of
// tables kept for the process once a header is worth a check (Crc32Shift), and 8 bytes for each
// such header whose payload's end the pass has yet to reach (a tail of look-alike headers can make
// that one per byte), in blocks of 512 bytes per piece that holds such ends. Never reads past
// `file_length`; a file found shorter ends the search there. Errors: the read's.
// `scan` must be supported.
[[nodiscard]] std::expected<TailSearch, std::error_code> search_tail(WalFile& file, std::uint64_t offset,
                                                                     std::uint64_t base_lsn, std::uint64_t base_slack,
                                                                     std::uint64_t file_length,
                                                                     std::size_t piece_bytes = kTailSearchPiece,
                                                                     HeaderScan scan = HeaderScan::Best);

}  // namespace storage::wal
