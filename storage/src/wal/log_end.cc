#include "wal/log_end.h"

#include <algorithm>
#include <span>
#include <vector>

#include "storage/wal/wal_frame.h"
#include "wal/tail_search.h"

namespace storage::wal {

namespace {

constexpr std::size_t kChunk = std::size_t{1} << 16;
constexpr std::uint64_t kHeader = WalFrame::kHeaderSize;

}  // namespace

std::expected<bool, std::error_code> only_zeros(WalFile& file, std::uint64_t offset, std::uint64_t file_length) {
  if (offset >= file_length) return true;
  std::vector<std::byte> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, file_length - offset)));
  for (std::uint64_t at = offset; at < file_length;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), file_length - at));
    auto n = file.read_at(at, std::span(chunk).first(want));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    const auto read = std::span(chunk).first(*n);
    if (std::any_of(read.begin(), read.end(), [](std::byte b) { return b != std::byte{0}; })) return false;
    at += *n;
  }
  return true;
}

std::expected<LogEnd, std::error_code> judge_log_end(WalFile& file, std::uint64_t offset, std::uint64_t last_lsn,
                                                     std::uint64_t max_lsn, std::uint64_t file_length) {
  auto zeros = only_zeros(file, offset, file_length);
  if (!zeros) return std::unexpected(zeros.error());
  // Zeros hold no whole frame: its lsn would be 0.
  if (*zeros) return LogEnd::Torn;
  FrameHeaderBytes header{};
  auto got = file.read_at(offset, std::span(header).first(static_cast<std::size_t>(
                                      std::min<std::uint64_t>(kHeader, file_length - offset))));
  if (!got) return std::unexpected(got.error());
  // A partial header leaves no room for a whole frame after it.
  if (*got < kHeader) return LogEnd::Torn;
  const WalFrame frame = decode_frame_header(header);
  const std::uint64_t after_header = file_length - offset - kHeader;
  if (frame.lsn <= last_lsn || frame.lsn > max_lsn || frame.len <= after_header) return LogEnd::Damaged;
  // The frame runs past the end as a torn write leaves it. One pass looks for a whole frame after
  // it and takes the checksum of its bytes, and stops at the first whole frame: a length raised
  // inside the log runs over the frames after it, which the pass meets soon. The frames after it
  // follow the lsn it was written with, which may be any it could carry: its own may be damaged
  // too (only a first frame has more than one).
  auto tail = search_tail(file, offset, last_lsn, max_lsn - last_lsn - 1, file_length);
  if (!tail) return std::unexpected(tail.error());
  if (tail->whole_frame) return LogEnd::Damaged;
  // A whole payload under the header means its length changed after it was written.
  return tail->crc_after_header == frame.crc32 ? LogEnd::Damaged : LogEnd::Torn;
}

}  // namespace storage::wal
