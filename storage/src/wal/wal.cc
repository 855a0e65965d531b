/*
 * Keeps an append-only log of lsn-numbered, checksummed frames in one file, storing each payload
 * as the at-rest cipher's output. Opening creates the directory, opens the file and replays it
 * through read_frames, cutting a torn or damaged tail and syncing before any frame counts as
 * durable. Appends take the next lsn, stage frames in buffer_ and hand them to the file in lsn
 * order, and after each append the sync policy decides whether to sync, which raises durable_lsn_
 * and durable_end_ to last_lsn_ and file_end_. A failed write, cut or sync goes through fail,
 * which records failure_ and calls recover to cut back to the last synced state. Appends, syncs,
 * replays and truncations first pass ensure_usable, so a failed log either heals on its next call
 * or keeps returning Failed.
 */
#include "storage/wal/wal.h"

#include <algorithm>
#include <utility>

#include "core/log/log.h"
#include "wal/frame_reader.h"

namespace storage::wal {

namespace {

constexpr std::string_view kTarget = "storage::wal";

// Frame consumer for opens that only need the file checked, cut and counted: it drops each
// replayed frame and never fails.
std::expected<void, WalError> ignore_frame(const FrameAt&, std::vector<std::byte>) { return {}; }

}  // namespace

Wal::Wal(std::unique_ptr<WalFile> file, std::filesystem::path path, WalOptions options,
         std::shared_ptr<const AtRestCipher> cipher)
    : file_(std::move(file)),
      path_(std::move(path)),
      options_(options),
      cipher_(std::move(cipher)),
      last_sync_(std::chrono::steady_clock::now()) {
  // Reserved once, so appends that stay under kWriteBufferSize do not reallocate the buffer.
  buffer_.reserve(kWriteBufferSize);
}

// std::atomic cannot be moved, so both lsn counters are copied through load; the moved-from log
// keeps a null file_.
Wal::Wal(Wal&& other) noexcept
    : file_(std::move(other.file_)),
      path_(std::move(other.path_)),
      options_(other.options_),
      cipher_(std::move(other.cipher_)),
      last_lsn_(other.last_lsn_.load()),
      durable_lsn_(other.durable_lsn_.load()),
      buffer_(std::move(other.buffer_)),
      appends_since_sync_(other.appends_since_sync_),
      last_sync_(other.last_sync_),
      unsynced_(other.unsynced_),
      acknowledged_since_sync_(other.acknowledged_since_sync_),
      file_end_(other.file_end_),
      durable_end_(other.durable_end_),
      failure_(std::move(other.failure_)),
      recoverable_(other.recoverable_) {}

Wal& Wal::operator=(Wal&& other) noexcept {
  if (this == &other) return *this;
  file_ = std::move(other.file_);
  path_ = std::move(other.path_);
  options_ = other.options_;
  cipher_ = std::move(other.cipher_);
  last_lsn_.store(other.last_lsn_.load());
  durable_lsn_.store(other.durable_lsn_.load());
  buffer_ = std::move(other.buffer_);
  appends_since_sync_ = other.appends_since_sync_;
  last_sync_ = other.last_sync_;
  unsynced_ = other.unsynced_;
  acknowledged_since_sync_ = other.acknowledged_since_sync_;
  file_end_ = other.file_end_;
  durable_end_ = other.durable_end_;
  failure_ = std::move(other.failure_);
  recoverable_ = other.recoverable_;
  return *this;
}

Wal::~Wal() = default;

std::expected<Wal, WalError> Wal::open(const std::filesystem::path& path, WalOptions options) {
  // Opens with a PassThroughCipher and the opener's default argument, ignoring each replayed
  // frame.
  return open_with_cipher(path, options, std::make_shared<PassThroughCipher>());
}

std::expected<Wal, WalError> Wal::open_with_cipher(const std::filesystem::path& path,
                                                   WalOptions options,
                                                   std::shared_ptr<const AtRestCipher> cipher,
                                                   const WalFileOpener& opener) {
  return open_replaying(path, options, std::move(cipher), opener, WalFrameConsumer(ignore_frame));
}

std::expected<Wal, WalError> Wal::open_replaying(const std::filesystem::path& path, WalOptions options,
                                                 std::shared_ptr<const AtRestCipher> cipher,
                                                 const WalFileOpener& opener, const WalConsumer& consumer) {
  // Wraps the WalConsumer with by_lsn, so both overloads share the one replay path below.
  return open_replaying(path, options, std::move(cipher), opener, by_lsn(consumer));
}

std::expected<Wal, WalError> Wal::open_replaying(const std::filesystem::path& path, WalOptions options,
                                                 std::shared_ptr<const AtRestCipher> cipher,
                                                 const WalFileOpener& opener, const WalFrameConsumer& consumer) {
  // A bare file name has no parent path, so no directory is created for it.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
      core::log::error(kTarget, "cannot create log directory",
                       {{"path", path.string()}, {"errno", ec.value()}});
      return std::unexpected(WalError::from_io(ec));
    }
  }
  auto file = opener(path);
  if (!file) {
    core::log::error(kTarget, "cannot open log file",
                     {{"path", path.string()}, {"errno", file.error().value()}});
    return std::unexpected(WalError::from_io(file.error()));
  }
  return open_scanned(std::move(*file), path, options, std::move(cipher), consumer);
}

std::expected<Wal, WalError> Wal::open_file(std::unique_ptr<WalFile> file,
                                            const std::filesystem::path& path, WalOptions options,
                                            std::shared_ptr<const AtRestCipher> cipher) {
  // For a file that is already open: no directory is made and no opener runs, and the replay only
  // checks, cuts and counts.
  return open_scanned(std::move(file), path, options, std::move(cipher), ignore_frame);
}

std::expected<Wal, WalError> Wal::open_scanned(std::unique_ptr<WalFile> file, const std::filesystem::path& path,
                                               WalOptions options, std::shared_ptr<const AtRestCipher> cipher,
                                               const WalFrameConsumer& consumer) {
  // options are normalized here, so every later read of options_ sees the normalized form.
  Wal wal(std::move(file), path, options.normalize(), std::move(cipher));
  // The scan checks the whole file, cuts a torn tail and sets the counters. What an earlier
  // process wrote may still sit unsynced in the page cache, so the scan syncs before counting it
  // durable.
  auto scanned = wal.replay_frames(consumer);
  // A failed scan drops this Wal along with the file it opened; only the error reaches the caller.
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  return wal;
}

std::expected<std::uint64_t, WalError> Wal::append(std::span<const std::byte> payload) {
  auto appended = append_stamped(payload);
  if (!appended) return std::unexpected(std::move(appended.error()));
  return appended->lsn;
}

std::expected<FrameStamp, WalError> Wal::append_stamped(std::span<const std::byte> payload) {
  if (auto usable = ensure_usable(); !usable) return std::unexpected(std::move(usable.error()));
  auto stored = stored_form(payload);
  if (!stored) return std::unexpected(std::move(stored.error()));

  // The lsn is taken only after the cipher and size checks pass, so a refused payload uses none.
  // With last_lsn_ at 41, this frame gets 42.
  const std::uint64_t lsn = last_lsn_.fetch_add(1) + 1;
  // The CRC is computed over the stored bytes, not over the caller's payload.
  const WalFrame frame{lsn, frame_crc32(*stored), static_cast<std::uint32_t>(stored->size())};
  const FrameHeaderBytes header = encode_frame_header(frame);
  if (auto written = write(header, *stored); !written) return std::unexpected(written.error());
  // If this count triggers a sync that fails, the frame is never counted as acknowledged, so
  // recover may drop it.
  if (auto counted = count_appended(1); !counted) return std::unexpected(counted.error());
  return FrameStamp{lsn, frame.crc32};
}

std::expected<std::uint64_t, WalError> Wal::append_batch(std::span<const std::span<const std::byte>> payloads) {
  if (auto usable = ensure_usable(); !usable) return std::unexpected(std::move(usable.error()));
  // An empty batch writes nothing and returns the current last lsn, which is the lsn of an earlier
  // frame.
  if (payloads.empty()) return last_lsn_.load();
  // The frames are laid out in memory first: a payload refused by the cipher or the size limit
  // then costs nothing on disk, and the whole batch is a single write.
  std::size_t expected_bytes = 0;
  // Sized from the caller's payloads; a cipher whose output differs in length turns this into an
  // estimate.
  for (const auto& payload : payloads) expected_bytes += WalFrame::kHeaderSize + payload.size();
  std::vector<std::byte> frames;
  frames.reserve(expected_bytes);
  // Numbering continues from last_lsn_: with last_lsn_ at 10 and three payloads, the frames get
  // 11, 12 and 13, and 13 is returned.
  std::uint64_t lsn = last_lsn_.load();
  for (const auto& payload : payloads) {
    auto stored = stored_form(payload);
    // Returning here leaves last_lsn_ untouched, because it is stored only after every payload has
    // been accepted.
    if (!stored) return std::unexpected(std::move(stored.error()));
    const FrameHeaderBytes header =
        encode_frame_header(WalFrame{++lsn, frame_crc32(*stored), static_cast<std::uint32_t>(stored->size())});
    frames.insert(frames.end(), header.begin(), header.end());
    frames.insert(frames.end(), stored->begin(), stored->end());
  }
  // Stored before the write; a failing write reaches fail and recover, which set last_lsn_ back to
  // durable_lsn_.
  last_lsn_.store(lsn);

  // Frames buffered by earlier appends go first, so the file keeps the lsn order.
  if (auto written = write_buffer(); !written) return std::unexpected(written.error());
  // Marked before the append: a write that fails partway may still leave bytes in the file, and
  // sync_file must not skip them.
  unsynced_ = true;
  // The batch does not go through buffer_; it is one append that follows the buffered frames.
  if (auto appended = file_->append(frames); !appended) {
    return std::unexpected(fail("log write failed", appended.error()));
  }
  file_end_ += frames.size();
  // All frames of the batch are counted at once: under EveryN with n = 3, a batch of 5 syncs right
  // away.
  if (auto counted = count_appended(payloads.size()); !counted) return std::unexpected(counted.error());
  return lsn;
}

// Produces the bytes a frame stores: the cipher's output, refused with value_too_large when it
// exceeds WalFrame::kMaxPayload. The limit applies to what is written, not to the caller's
// payload.
std::expected<std::vector<std::byte>, WalError> Wal::stored_form(std::span<const std::byte> payload) const {
  auto stored = cipher_->encrypt(payload);
  if (!stored) return std::unexpected(WalError::from_kms(stored.error()));
  if (stored->size() > WalFrame::kMaxPayload) {
    core::log::error(kTarget, "payload too large for a frame",
                     {{"path", path_.string()}, {"len", stored->size()}});
    return std::unexpected(WalError::from_io(std::make_error_code(std::errc::value_too_large)));
  }
  return std::move(*stored);
}

// Either syncs, which zeroes acknowledged_since_sync_, or counts the frames as returned to their
// caller without a sync.
std::expected<void, WalError> Wal::count_appended(std::uint64_t frames) {
  appends_since_sync_ += frames;
  if (sync_due()) return sync();
  // Only frames whose append succeeds without a sync are counted; fail uses this count to decide
  // whether recovery would lose them.
  acknowledged_since_sync_ += frames;
  return {};
}

// Always syncs on every append; EveryN syncs once n appends have gathered; any other rule is read
// as Interval. The interval is checked only when an append counts its frames, so an idle log stays
// unsynced until the next append or an explicit sync.
bool Wal::sync_due() const {
  const auto& rule = options_.sync_policy.rule;
  if (std::holds_alternative<SyncPolicy::Always>(rule)) return true;
  if (const auto* every = std::get_if<SyncPolicy::EveryN>(&rule)) return appends_since_sync_ >= every->n;
  const auto& interval = std::get<SyncPolicy::Interval>(rule);
  return std::chrono::steady_clock::now() - last_sync_ >= interval.duration;
}

// When nothing was written or cut since the last sync, sync_file does nothing and only the marks
// and counters move.
std::expected<void, WalError> Wal::sync() {
  if (auto usable = ensure_usable(); !usable) return usable;
  if (auto written = write_buffer(); !written) return written;
  if (auto synced = sync_file(); !synced) return synced;
  // The durable marks move only after the sync succeeds; recover later cuts back to exactly these
  // marks.
  durable_lsn_.store(last_lsn_.load());
  durable_end_ = file_end_;
  appends_since_sync_ = 0;
  acknowledged_since_sync_ = 0;
  last_sync_ = std::chrono::steady_clock::now();
  return {};
}

std::expected<void, WalError> Wal::flush() { return sync(); }

std::expected<std::uint64_t, WalError> Wal::replay(const WalConsumer& consumer) {
  return replay_frames(by_lsn(consumer));
}

std::expected<std::uint64_t, WalError> Wal::replay_frames(const WalFrameConsumer& consumer) {
  if (auto usable = ensure_usable(); !usable) return std::unexpected(std::move(usable.error()));
  // Buffered frames are written first, so the scan sees every appended frame.
  if (auto written = write_buffer(); !written) return std::unexpected(written.error());

  auto scan = read_frames(*file_, path_, options_, *cipher_, consumer);
  if (!scan) return std::unexpected(std::move(scan.error()));
  // Example: with min_last_lsn at 100 and a tear after frame 97, a cut would leave the last lsn at
  // 97, so the call fails with CrcMismatch and leaves the file uncut.
  if (scan->end != ScanEnd::Clean && scan->last_lsn < options_.min_last_lsn) {
    // A log cut back below its snapshot's position could never open again: the operator decides,
    // as on any other damage.
    core::log::error(kTarget, "log not cut: it would end before its snapshot's position",
                     {{"path", path_.string()},
                      {"offset", scan->good_end},
                      {"last_intact_lsn", scan->last_lsn},
                      {"min_last_lsn", options_.min_last_lsn},
                      {"torn", scan->end == ScanEnd::TornTail}});
    return std::unexpected(WalError{WalErrc::CrcMismatch, {}, {}});
  }
  if (scan->end != ScanEnd::Clean) {
    core::log::warn(kTarget,
                    scan->end == ScanEnd::TornTail ? "cutting torn log tail"
                                                   : "cutting damaged log frame and every frame after it",
                    {{"path", path_.string()}, {"offset", scan->good_end}, {"last_lsn", scan->last_lsn}});
    // Everything from good_end onward is cut, including any intact frames that follow the bad one.
    if (auto cut_done = cut(scan->good_end); !cut_done) return std::unexpected(cut_done.error());
  }
  // Only what is on stable storage may count as durable.
  if (auto synced = sync_file(); !synced) return std::unexpected(synced.error());

  // The last intact lsn becomes both the last and the durable lsn, and the byte marks follow
  // good_end.
  last_lsn_.store(scan->last_lsn);
  durable_lsn_.store(scan->last_lsn);
  file_end_ = scan->good_end;
  durable_end_ = scan->good_end;
  appends_since_sync_ = 0;
  acknowledged_since_sync_ = 0;
  last_sync_ = std::chrono::steady_clock::now();
  // No frame is now acknowledged without a sync, so a later failure may recover again.
  recoverable_ = true;
  return scan->last_lsn;
}

// Only the byte marks are clamped by the cut; the lsn counters stay as they are.
std::expected<void, WalError> Wal::truncate_to(std::uint64_t length) {
  if (auto usable = ensure_usable(); !usable) return usable;
  if (auto written = write_buffer(); !written) return written;
  return cut(length);
}

// Stages one frame, first writing out the buffer if the frame would not fit. When header plus
// payload reach kWriteBufferSize, only the header is buffered; it is written out at once and the
// payload follows in its own append, so the two still reach the file adjacent and in order.
std::expected<void, WalError> Wal::write(std::span<const std::byte> header,
                                         std::span<const std::byte> stored) {
  const std::size_t total = header.size() + stored.size();
  if (buffer_.size() + total > kWriteBufferSize) {
    if (auto written = write_buffer(); !written) return written;
  }
  buffer_.insert(buffer_.end(), header.begin(), header.end());
  if (total < kWriteBufferSize) {
    buffer_.insert(buffer_.end(), stored.begin(), stored.end());
    return {};
  }
  // A frame as large as the buffer goes straight to the file after its header.
  if (auto written = write_buffer(); !written) return written;
  unsynced_ = true;
  if (auto appended = file_->append(stored); !appended) {
    return std::unexpected(fail("log write failed", appended.error()));
  }
  file_end_ += stored.size();
  return {};
}

// The buffer is cleared even when the append fails, and file_end_ grows only by what a successful
// append wrote.
std::expected<void, WalError> Wal::write_buffer() {
  if (buffer_.empty()) return {};
  unsynced_ = true;
  auto appended = file_->append(buffer_);
  const std::size_t written = buffer_.size();
  buffer_.clear();
  if (!appended) return std::unexpected(fail("log write failed", appended.error()));
  file_end_ += written;
  return {};
}

// Only ever shrinks the file: a length at or above the current size returns without touching it.
// Both byte marks are clamped, so a cut below the durable mark lowers it too.
std::expected<void, WalError> Wal::cut(std::uint64_t length) {
  auto size = file_->size();
  if (!size) return std::unexpected(WalError::from_io(size.error()));
  if (length >= *size) return {};
  unsynced_ = true;
  if (auto cut_done = file_->truncate(length); !cut_done) {
    return std::unexpected(fail("log cut failed", cut_done.error()));
  }
  file_end_ = std::min(file_end_, length);
  durable_end_ = std::min(durable_end_, length);
  return {};
}

// unsynced_ is cleared only on success, so a failed sync is attempted again by the next call.
std::expected<void, WalError> Wal::sync_file() {
  if (!unsynced_) return {};
  if (auto synced = file_->sync(); !synced) return std::unexpected(fail("log sync failed", synced.error()));
  unsynced_ = false;
  return {};
}

// Logs the failure with both lsns, keeps only the first failure_ until recovery clears it, tries
// to recover, and returns the error of this call.
WalError Wal::fail(std::string_view what, std::error_code ec) {
  core::log::error(kTarget, what,
                   {{"path", path_.string()}, {"errno", ec.value()}, {"last_lsn", last_lsn_.load()},
                    {"durable_lsn", durable_lsn_.load()}});
  WalError error = WalError::from_io(ec);
  if (!failure_) failure_ = error;
  // Frames whose append returned their lsn without a sync would be dropped by a recovery; their
  // owner has counted them written, so only a new open may decide what they were.
  if (acknowledged_since_sync_ > 0 && recoverable_) {
    core::log::error(kTarget, "log cannot recover without dropping appended frames",
                     {{"path", path_.string()}, {"unsynced_frames", acknowledged_since_sync_}});
    recoverable_ = false;
  }
  // The failing call returns the failure either way; a recovery that fails here is tried again by
  // the next call.
  (void)recover();
  return error;
}

// A healthy log passes straight through; a failed one retries recover, so a passing error clears
// on the next call.
std::expected<void, WalError> Wal::ensure_usable() {
  if (!failure_) return {};
  return recover();
}

// Rolls the log back to its last successful sync by cutting the file to durable_end_ and last_lsn_
// to durable_lsn_. It refuses while recoverable_ is false, which replay_frames sets back to true.
std::expected<void, WalError> Wal::recover() {
  // The returned error wraps the new I/O error while failure_ stays set, so the next call tries
  // again.
  const auto failed = [this](std::string_view what, std::error_code ec) {
    core::log::error(kTarget, what, {{"path", path_.string()}, {"errno", ec.value()}});
    return std::unexpected(WalError{WalErrc::Failed, message(WalError::from_io(ec)), ec});
  };
  if (!recoverable_) return std::unexpected(WalError{WalErrc::Failed, message(*failure_), failure_->io});

  // Frames still buffered were never acknowledged as durable.
  buffer_.clear();
  // A fresh handle, so that an error the old one recorded cannot surface in a later sync.
  if (auto reopened = file_->reopen(); !reopened) return failed("log recovery cannot reopen the file", reopened.error());
  auto size = file_->size();
  if (!size) return failed("log recovery cannot read the file length", size.error());
  // A file shorter than durable_end_ has lost synced frames that no cut can restore.
  if (*size < durable_end_) {
    core::log::error(kTarget, "log file is shorter than its synced frames",
                     {{"path", path_.string()}, {"length", *size}, {"durable_end", durable_end_}});
    recoverable_ = false;
    return std::unexpected(WalError{WalErrc::Failed, message(*failure_), failure_->io});
  }
  // Bytes past durable_end_ belong to unsynced frames that no caller was told succeeded.
  if (*size > durable_end_) {
    if (auto cut_done = file_->truncate(durable_end_); !cut_done) {
      return failed("log recovery cannot cut the file", cut_done.error());
    }
  }
  // Synced unconditionally, so the reopened and cut file is stable before the counters are reset
  // to it.
  if (auto synced = file_->sync(); !synced) return failed("log recovery cannot sync the file", synced.error());

  core::log::warn(kTarget, "log recovered after a failure",
                  {{"path", path_.string()},
                   {"durable_lsn", durable_lsn_.load()},
                   {"dropped_frames", last_lsn_.load() - durable_lsn_.load()}});
  // Frames since the last sync are dropped: with durable_lsn_ at 40 and last_lsn_ at 43, the next
  // append gets lsn 41.
  last_lsn_.store(durable_lsn_.load());
  file_end_ = durable_end_;
  appends_since_sync_ = 0;
  acknowledged_since_sync_ = 0;
  last_sync_ = std::chrono::steady_clock::now();
  unsynced_ = false;
  failure_.reset();
  return {};
}

}  // namespace storage::wal
