#include "wal/frame_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <system_error>
#include <vector>

#include "core/log/fatal.h"
#include "core/log/log.h"
#include "wal/log_end.h"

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

// Logs the first frame that fails the read because its lsn cannot be trusted (see read_frames),
// before its error is returned: a cut is no way out, since it would keep no frame.
void log_doubted_first_frame(std::string_view what, const std::filesystem::path& path, const WalFrame& first,
                             core::log::Fields more) {
  core::log::Fields fields{
      {"path", path.string()}, {"offset", 0}, {"lsn", first.lsn}, {"len", first.len}, {"last_intact_lsn", 0}};
  for (auto& [name, value] : more.items()) fields[name] = std::move(value);
  core::log::error(kTarget, what, std::move(fields));
}

// Logs a read of the file that failed, naming the file, before its error is returned.
WalError read_failed(const std::filesystem::path& path, std::uint64_t offset, std::error_code ec) {
  core::log::error(kTarget, "cannot read log file", {{"path", path.string()}, {"offset", offset}, {"errno", ec.value()}});
  return WalError::from_io(ec);
}

// Logs a read that ran out of memory at `offset`, naming the file, before its error is returned.
WalError out_of_memory(std::string_view what, const std::filesystem::path& path, std::uint64_t offset) noexcept {
  core::log::error_plain(kTarget, what,
                         {{"path", path.native()}, {"offset", offset}, {"errno", std::uint64_t{ENOMEM}}});
  return WalError::out_of_memory();
}

}  // namespace

WalFrameConsumer by_lsn(const WalConsumer& consumer) {
  return [&consumer](const FrameAt& frame, std::vector<std::byte> plaintext) {
    return consumer(frame.stamp.lsn, std::move(plaintext));
  };
}

std::expected<FrameScan, WalError> read_frames(WalFile& file, const std::filesystem::path& path,
                                               const WalOptions& options, const AtRestCipher& cipher,
                                               const WalFrameConsumer& consumer, std::uint64_t stop_after_lsn) {
  auto length = file.size();
  if (!length) return std::unexpected(read_failed(path, 0, length.error()));
  const std::uint64_t file_length = *length;
  const std::uint64_t max_first_lsn = std::max<std::uint64_t>(1, options.max_first_lsn);

  SequentialReader reader(file);
  FrameScan scan;
  // Invariant: frames follow each other, so the frame being read starts at scan.good_end.
  // Bytes changed after they were written: cutting them could drop frames that were durable, so the
  // operator decides.
  const auto refuse = [&](std::string_view what, const WalFrame& frame) -> std::expected<FrameScan, WalError> {
    log_damaged_frame(what, path, frame, scan.good_end, scan.last_lsn, file_length);
    return std::unexpected(WalError{WalErrc::CrcMismatch, {}, {}});
  };
  const auto damaged = [&](std::string_view what, const WalFrame& frame) -> std::expected<FrameScan, WalError> {
    if (!options.truncate_on_corruption) return refuse(what, frame);
    scan.end = ScanEnd::Damaged;
    return scan;
  };
  // Ends the read at the frame that cannot be taken: a torn tail, or damage.
  // The highest lsn the frame after the last intact one may carry.
  const auto max_next_lsn = [&] { return scan.last_lsn == 0 ? max_first_lsn : scan.last_lsn + 1; };
  const auto stop_here = [&](const WalFrame& frame) -> std::expected<FrameScan, WalError> {
    std::expected<LogEnd, std::error_code> end;
    try {
      end = judge_log_end(file, scan.good_end, scan.last_lsn, max_next_lsn(), file_length);
    } catch (const std::bad_alloc&) {
      // The judgement keeps a few bytes for each header after the frame that could start one.
      return std::unexpected(out_of_memory("not enough memory to judge the log's end", path, scan.good_end));
    }
    if (!end) return std::unexpected(read_failed(path, scan.good_end, end.error()));
    if (*end == LogEnd::Damaged) return damaged("log frame header is damaged", frame);
    scan.end = ScanEnd::TornTail;
    return scan;
  };
  // The payload of `frame`, whose header was just read: nullopt when it runs past the end of the
  // file.
  using Payload = std::optional<std::vector<std::byte>>;
  const auto read_payload = [&](const WalFrame& frame) -> std::expected<Payload, WalError> {
    const std::uint64_t left = file_length > reader.position() ? file_length - reader.position() : 0;
    if (frame.len > left) return std::nullopt;
    std::expected<std::vector<std::byte>, std::error_code> stored;
    try {
      stored = reader.read_owned(frame.len);
    } catch (const std::bad_alloc&) {
      return std::unexpected(out_of_memory("not enough memory to read a log frame", path, scan.good_end));
    }
    if (!stored) return std::unexpected(read_failed(path, reader.position(), stored.error()));
    if (stored->size() < frame.len) return std::nullopt;
    return std::move(*stored);
  };
  // Whether the payload of `frame`, whose header was just read, is whole: it fits in the file and
  // matches its checksum (an empty one only where empty frames are intact).
  const auto whole_payload = [&](const WalFrame& frame) -> std::expected<bool, WalError> {
    if (frame.len == 0 && options.empty_frames == EmptyFrames::Damaged) return false;
    auto payload = read_payload(frame);
    if (!payload) return std::unexpected(std::move(payload.error()));
    return *payload && frame_crc32(**payload) == frame.crc32;
  };
  // The header after the frame whose payload was just read; nullopt at the end of the file.
  const auto next_header = [&]() -> std::expected<std::optional<WalFrame>, WalError> {
    FrameHeaderBytes bytes{};
    auto read = reader.read(bytes);
    if (!read) return std::unexpected(read_failed(path, reader.position(), read.error()));
    if (*read < bytes.size()) return std::nullopt;
    return decode_frame_header(bytes);
  };
  // Whether a second frame of `lsn` follows an lsn that the first frame may carry.
  const auto follows_a_first = [&](std::uint64_t lsn) { return lsn >= 2 && lsn - 1 <= max_first_lsn; };
  const auto doubt_first = [&](const WalFrame& first_frame, std::uint64_t next_lsn) -> std::expected<FrameScan, WalError> {
    log_doubted_first_frame("log's first frame carries an lsn that the frames after it do not follow", path,
                            first_frame, {{"next_lsn", next_lsn}, {"max_first_lsn", max_first_lsn}});
    return std::unexpected(WalError{WalErrc::CrcMismatch, {}, {}});
  };
  WalFrame first{};  // the first intact frame, once there is one
  for (;;) {
    // Bytes past the length read at the start are not this read's.
    if (reader.position() >= file_length) return scan;
    FrameHeaderBytes header{};
    auto got = reader.read(header);
    if (!got) return std::unexpected(read_failed(path, reader.position(), got.error()));
    if (*got < header.size()) return stop_here(WalFrame{});
    const WalFrame frame = decode_frame_header(header);
    if (scan.last_lsn == 0 && (frame.lsn == 0 || frame.lsn > max_first_lsn)) {
      // No first frame carries this lsn. When the first frame and the one after it are whole and
      // that one follows an lsn the first may carry, it is the first frame's lsn that was changed:
      // a cut at it would throw every frame away, and it is never cut.
      auto whole = whole_payload(frame);
      if (!whole) return std::unexpected(std::move(whole.error()));
      if (*whole) {
        auto second = next_header();
        if (!second) return std::unexpected(std::move(second.error()));
        if (*second && follows_a_first((*second)->lsn)) {
          auto second_whole = whole_payload(**second);
          if (!second_whole) return std::unexpected(std::move(second_whole.error()));
          if (*second_whole) return doubt_first(frame, (*second)->lsn);
        }
      }
      // A first frame above the allowance whose frames follow it stands for frames that a snapshot,
      // missing now, held: it is never cut, since putting the snapshot back makes the log whole again.
      if (frame.lsn > max_first_lsn) {
        if (options.first_frame_above == FirstFrameAbove::Damaged) return refuse("log frame header is damaged", frame);
        log_doubted_first_frame("log begins after frames that no snapshot file holds", path, frame,
                                {{"max_first_lsn", max_first_lsn}, {"missing_snapshot_lsn", frame.lsn - 1}});
        return std::unexpected(WalError{WalErrc::CrcMismatch, {}, {}});
      }
      return stop_here(frame);
    }
    // Each append takes the lsn after the last one in the file: any other lsn is suspect. The first
    // frame's may be above 1 when a snapshot stands for the frames before it.
    if (frame.lsn <= scan.last_lsn || frame.lsn > max_next_lsn()) {
      // A whole second frame that would follow another lsn the first may carry puts the first
      // frame's lsn in doubt: a cut after the first frame would keep a frame under the wrong lsn,
      // read as held by the snapshot or applied on top of it. It is never cut. Only a third frame
      // that follows the first one's lsn shows that the second's was changed instead.
      const bool after_the_first = scan.last_lsn != 0 && scan.last_lsn == first.lsn;
      if (after_the_first && follows_a_first(frame.lsn)) {
        auto whole = whole_payload(frame);
        if (!whole) return std::unexpected(std::move(whole.error()));
        if (*whole) {
          auto third = next_header();
          if (!third) return std::unexpected(std::move(third.error()));
          if (!*third || (*third)->lsn != first.lsn + 2) return doubt_first(first, frame.lsn);
        }
      }
      return stop_here(frame);
    }
    if (frame.lsn > stop_after_lsn) return scan;
    // An owner that never writes an empty payload reads a header whose checksum and length are
    // zeros as what it is, rather than as an empty frame followed by the payload it lost.
    if (frame.len == 0 && options.empty_frames == EmptyFrames::Damaged) {
      return damaged("log frame header is damaged", frame);
    }
    auto payload = read_payload(frame);
    if (!payload) return std::unexpected(std::move(payload.error()));
    if (!*payload) return stop_here(frame);
    Payload& stored = *payload;
    if (frame_crc32(*stored) != frame.crc32) return damaged("log frame fails its checksum", frame);
    if (frame.len == 0 && reader.position() < file_length) {
      // An empty frame has the checksum of nothing, 0: zeros from inside the header of a longer
      // frame to the end of the file read as one, with a zero tail after it.
      auto zeros = only_zeros(file, reader.position(), file_length);
      if (!zeros) return std::unexpected(read_failed(path, reader.position(), zeros.error()));
      if (*zeros) return damaged("log frame header is damaged", frame);
    }
    auto plaintext = cipher.decrypt_owned(std::move(*stored));
    if (!plaintext) return std::unexpected(WalError::from_kms(plaintext.error()));
    auto consumed = consumer(FrameAt{FrameStamp{frame.lsn, frame.crc32}, scan.good_end}, std::move(*plaintext));
    if (!consumed) return std::unexpected(std::move(consumed.error()));
    if (scan.last_lsn == 0) first = frame;
    scan.last_lsn = frame.lsn;
    scan.good_end = reader.position();
    if (frame.lsn == stop_after_lsn) return scan;
  }
}

}  // namespace storage::wal
