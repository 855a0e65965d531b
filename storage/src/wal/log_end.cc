#include "wal/log_end.h"

#include <zlib.h>

#include <algorithm>
#include <span>
#include <vector>

#include "storage/wal/wal_frame.h"

namespace storage::wal {

namespace {

constexpr std::size_t kChunk = std::size_t{1} << 16;
constexpr std::uint64_t kHeader = WalFrame::kHeaderSize;

// CRC-32 of the bytes of `file` from `offset` to `end`, read a chunk at a time: zlib's crc32_z
// carries a CRC over consecutive chunks to the value frame_crc32 gives for them at once.
std::expected<std::uint32_t, std::error_code> crc32_of_range(WalFile& file, std::uint64_t offset,
                                                             std::uint64_t end) {
  std::vector<std::byte> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, end - offset)));
  uLong crc = crc32_z(0, nullptr, 0);
  for (std::uint64_t at = offset; at < end;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), end - at));
    auto n = file.read_at(at, std::span(chunk).first(want));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    crc = crc32_z(crc, reinterpret_cast<const Bytef*>(chunk.data()), *n);
    at += *n;
  }
  return static_cast<std::uint32_t>(crc);
}

// Whether a whole frame (see judge_log_end) starts at any byte offset after `offset`. A frame of no
// payload proves nothing here: its checksum covers no byte, and sixteen bytes of a payload (a small
// number, then zeros) read as one.
std::expected<bool, std::error_code> whole_frame_after(WalFile& file, std::uint64_t offset, std::uint64_t last_lsn,
                                                       std::uint64_t file_length) {
  // Each frame after the last intact one raises the lsn by one and takes a header at least, so a
  // header claiming more cannot be the log's: this spares a checksum for most bytes that merely
  // look like a header.
  const std::uint64_t max_rise = (file_length - offset) / kHeader;
  std::vector<std::byte> window(kChunk + kHeader - 1);
  std::vector<std::byte> payload;
  for (std::uint64_t base = offset + 1; base + kHeader <= file_length; base += kChunk) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(window.size(), file_length - base));
    auto n = file.read_at(base, std::span(window).first(want));
    if (!n) return std::unexpected(n.error());
    for (std::size_t i = 0; i < kChunk && i + kHeader <= *n; ++i) {
      const WalFrame frame = decode_frame_header(std::span<const std::byte, kHeader>(window.data() + i, kHeader));
      const std::uint64_t payload_at = base + i + kHeader;
      if (frame.lsn <= last_lsn || frame.lsn - last_lsn > max_rise) continue;
      if (frame.len == 0 || frame.len > file_length - payload_at) continue;
      payload.resize(frame.len);
      auto got = file.read_at(payload_at, payload);
      if (!got) return std::unexpected(got.error());
      if (*got == payload.size() && frame_crc32(payload) == frame.crc32) return true;
    }
    if (*n < want) break;
  }
  return false;
}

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
  // The frame runs past the end as a torn write leaves it. The search comes before the checksum of
  // its bytes: a length raised inside the log runs over the frames after it, which the search
  // meets soon, while the checksum would read the whole rest of the file.
  auto whole = whole_frame_after(file, offset, frame.lsn - 1, file_length);
  if (!whole) return std::unexpected(whole.error());
  if (*whole) return LogEnd::Damaged;
  auto crc = crc32_of_range(file, offset + kHeader, file_length);
  if (!crc) return std::unexpected(crc.error());
  // A whole payload under the header means its length changed after it was written.
  return *crc == frame.crc32 ? LogEnd::Damaged : LogEnd::Torn;
}

}  // namespace storage::wal
