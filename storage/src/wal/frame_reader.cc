#include "wal/frame_reader.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/log/log.h"

namespace storage::wal {

namespace {

constexpr std::string_view kTarget = "storage::wal";

// Sequential reads through a buffer, so that small frames do not cost a system call each.
class SequentialReader {
 public:
  static constexpr std::size_t kChunk = 1 << 16;

  explicit SequentialReader(WalFile& file) : file_(file), buffer_(kChunk) {}

  std::uint64_t position() const noexcept { return position_; }

  // Fills `out` from the current position; returns the count read, fewer only at end of file.
  std::expected<std::size_t, std::error_code> read(std::span<std::byte> out) {
    std::size_t done = take_buffered(out);
    if (done == out.size()) return done;
    if (out.size() - done >= kChunk) {
      // Large payloads go straight into their own buffer.
      auto n = file_.read_at(position_, out.subspan(done));
      if (!n) return std::unexpected(n.error());
      position_ += *n;
      return done + *n;
    }
    if (auto filled = refill(); !filled) return std::unexpected(filled.error());
    return done + take_buffered(out.subspan(done));
  }

  // Reads up to `size` bytes into a new vector, which holds fewer only at end of file. Buffered
  // bytes are appended to it directly, so that it is not zero-filled first and then overwritten.
  std::expected<std::vector<std::byte>, std::error_code> read_owned(std::size_t size) {
    std::vector<std::byte> out;
    out.reserve(size);
    append_buffered(out, size);
    while (out.size() < size) {
      const std::size_t have = out.size();
      if (size - have >= kChunk) {
        // Large payloads go straight into their own buffer.
        out.resize(size);
        auto n = file_.read_at(position_, std::span<std::byte>(out).subspan(have));
        if (!n) return std::unexpected(n.error());
        position_ += *n;
        out.resize(have + *n);
        break;
      }
      if (auto filled = refill(); !filled) return std::unexpected(filled.error());
      if (end_ == 0) break;
      append_buffered(out, size);
    }
    return out;
  }

 private:
  std::expected<void, std::error_code> refill() {
    auto n = file_.read_at(position_, buffer_);
    if (!n) return std::unexpected(n.error());
    begin_ = 0;
    end_ = *n;
    return {};
  }

  void append_buffered(std::vector<std::byte>& out, std::size_t size) {
    const std::size_t n = std::min(size - out.size(), end_ - begin_);
    const auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(begin_);
    out.insert(out.end(), first, first + static_cast<std::ptrdiff_t>(n));
    begin_ += n;
    position_ += n;
  }

  std::size_t take_buffered(std::span<std::byte> out) noexcept {
    const std::size_t n = std::min(out.size(), end_ - begin_);
    if (n > 0) std::memcpy(out.data(), buffer_.data() + begin_, n);
    begin_ += n;
    position_ += n;
    return n;
  }

  WalFile& file_;
  std::vector<std::byte> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::uint64_t position_ = 0;  // file offset of the next byte handed out
};

// What follows a frame whose lsn is not above its predecessor's.
enum class AfterRegression : std::uint8_t {
  Tail,        // nothing intact with a higher lsn: damage at the end of the log
  Corruption,  // a damaged frame or an intact one with a higher lsn: damage inside the log
};

// Reads on from the reader's position to the end of the file without handing anything out, and
// says whether a frame there could still belong to the log after the frame of `last_lsn`.
std::expected<AfterRegression, WalError> look_past_regression(SequentialReader& reader, std::uint64_t file_length,
                                                              std::uint64_t last_lsn) {
  for (;;) {
    FrameHeaderBytes header{};
    auto got = reader.read(header);
    if (!got) return std::unexpected(WalError::from_io(got.error()));
    if (*got < header.size()) return AfterRegression::Tail;
    const WalFrame frame = decode_frame_header(header);
    const std::uint64_t left = file_length > reader.position() ? file_length - reader.position() : 0;
    if (frame.len > left) return AfterRegression::Tail;
    auto stored = reader.read_owned(frame.len);
    if (!stored) return std::unexpected(WalError::from_io(stored.error()));
    if (stored->size() < frame.len) return AfterRegression::Tail;
    if (frame_crc32(*stored) != frame.crc32 || frame.lsn > last_lsn) return AfterRegression::Corruption;
  }
}

// Logs the frame at `offset` that fails the read (see read_frames), before its error is returned.
void log_damaged_frame(std::string_view what, const std::filesystem::path& path, const WalFrame& frame,
                       std::uint64_t offset, std::uint64_t last_lsn, std::uint64_t file_length) {
  core::log::error(kTarget, what,
                   {{"path", path.string()},
                    {"lsn", frame.lsn},
                    {"offset", offset},
                    {"len", frame.len},
                    {"last_intact_lsn", last_lsn},
                    {"file_length", file_length}});
}

}  // namespace

WalFrameConsumer by_lsn(const WalConsumer& consumer) {
  return [&consumer](const FrameStamp& frame, std::vector<std::byte> plaintext) {
    return consumer(frame.lsn, std::move(plaintext));
  };
}

std::expected<FrameScan, WalError> read_frames(WalFile& file, const std::filesystem::path& path,
                                               bool truncate_on_corruption, const AtRestCipher& cipher,
                                               const WalFrameConsumer& consumer, std::uint64_t stop_after_lsn) {
  auto length = file.size();
  if (!length) return std::unexpected(WalError::from_io(length.error()));
  const std::uint64_t file_length = *length;

  SequentialReader reader(file);
  FrameScan scan;
  for (;;) {
    const std::uint64_t frame_start = reader.position();
    FrameHeaderBytes header{};
    auto got = reader.read(header);
    if (!got) return std::unexpected(WalError::from_io(got.error()));
    if (*got < sizeof(std::uint64_t)) {
      // Ending before a whole lsn at or past the length read at the start is the clean end.
      scan.cut = frame_start < file_length;
      return scan;
    }
    if (*got < header.size()) {
      scan.cut = true;
      return scan;
    }
    const WalFrame frame = decode_frame_header(header);
    if (frame.lsn > stop_after_lsn) return scan;
    const std::uint64_t left = file_length > reader.position() ? file_length - reader.position() : 0;
    if (frame.len > left) {
      scan.cut = true;
      return scan;
    }
    auto stored = reader.read_owned(frame.len);
    if (!stored) return std::unexpected(WalError::from_io(stored.error()));
    if (stored->size() < frame.len) {
      scan.cut = true;
      return scan;
    }
    if (frame_crc32(*stored) != frame.crc32) {
      if (!truncate_on_corruption) {
        // A whole frame whose bytes changed after they were written is no torn write: cutting it
        // would drop a frame that was durable, so the operator decides.
        log_damaged_frame("log frame fails its checksum", path, frame, frame_start, scan.last_lsn, file_length);
        return std::unexpected(WalError{WalErrc::CrcMismatch, {}, {}});
      }
      scan.cut = true;
      return scan;
    }
    if (frame.lsn <= scan.last_lsn) {
      // An intact frame that does not move the lsn on was never appended by a log: a zeroed page
      // reads as such frames (lsn 0, length 0, the checksum of nothing). At the end of the file it
      // is a torn tail; with a real frame after it, the log is damaged inside.
      auto after = look_past_regression(reader, file_length, scan.last_lsn);
      if (!after) return std::unexpected(std::move(after.error()));
      if (*after == AfterRegression::Corruption && !truncate_on_corruption) {
        log_damaged_frame("log frame does not raise the lsn, and the log goes on after it", path, frame, frame_start,
                          scan.last_lsn, file_length);
        return std::unexpected(WalError{WalErrc::CrcMismatch, {}, {}});
      }
      scan.cut = true;
      scan.regressed = true;
      return scan;
    }
    auto plaintext = cipher.decrypt_owned(std::move(*stored));
    if (!plaintext) return std::unexpected(WalError::from_kms(plaintext.error()));
    auto consumed = consumer(FrameStamp{frame.lsn, frame.crc32}, std::move(*plaintext));
    if (!consumed) return std::unexpected(std::move(consumed.error()));
    scan.last_lsn = frame.lsn;
    scan.good_end = reader.position();
    if (frame.lsn == stop_after_lsn) return scan;
  }
}

}  // namespace storage::wal
