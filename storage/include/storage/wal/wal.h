#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "storage/wal/at_rest_cipher.h"
#include "storage/wal/frame_stamp.h"
#include "storage/wal/wal_error.h"
#include "storage/wal/wal_file.h"
#include "storage/wal/wal_frame.h"
#include "storage/wal/wal_options.h"

namespace storage::wal {

// Receives one intact frame during a replay: its lsn as stored and its plaintext, which it owns.
// An error ends the replay and is returned from it unchanged.
using WalConsumer =
    std::function<std::expected<void, WalError>(std::uint64_t lsn, std::vector<std::byte> plaintext)>;
// Where a read met an intact frame: its stamp (its lsn and the checksum it stores) and the byte
// offset of its header in the file, where a cut keeps every frame before it.
struct FrameAt {
  FrameStamp stamp;
  std::uint64_t offset = 0;
};
// The same as WalConsumer, given where the frame lies instead of its lsn alone.
using WalFrameConsumer =
    std::function<std::expected<void, WalError>(const FrameAt& frame, std::vector<std::byte> plaintext)>;

// An append-only log of checksummed frames (see wal_frame.h) in one file, each holding one opaque
// payload that has passed through the at-rest cipher. The log never compacts; it shrinks only when
// a read cuts a damaged tail.
//
// Not thread-safe: its one holder keeps it behind a mutex held across each whole operation (an
// append with its sync, a sync, a replay). Only last_lsn() and durable_lsn() may be called without
// that mutex. Moving a Wal is allowed only while nobody else uses it.
//
// Failure and recovery: when a write, a sync or a cut of the file fails, the bytes after the last
// synced frame are unknown. The failing call returns its Io error, and the log then recovers at
// once: it reopens the file, cuts it back to the end of the last synced frame (nothing after it
// was acknowledged as durable) and syncs it; last_lsn() returns to durable_lsn(), so the next
// append reuses the lsns of the dropped frames. A failed sync is never retried on the bytes it
// failed for. When the recovery itself fails, the log is failed: every later append, sync, flush,
// replay and truncate_to first tries the recovery again and returns Failed (with the cause) when
// it still cannot be done; durable_lsn() does not move meanwhile. A log whose recovery would drop
// frames whose append already returned their lsn (an unsynced frame under EveryN or Interval)
// stays failed for good: Failed until it is reopened (a new Wal), which keeps what reached the
// disk.
class Wal {
 public:
  // Write buffer in front of the file.
  static constexpr std::size_t kWriteBufferSize = 8192;

  // Opens `path` with a fresh PassThroughCipher; see open_with_cipher.
  [[nodiscard]] static std::expected<Wal, WalError> open(const std::filesystem::path& path,
                                                         WalOptions options);
  // Creates the parent directories, opens or creates the file (never truncating it) and scans the
  // whole log: its first frame may carry any lsn from 1 to options.max_first_lsn, every later one
  // the lsn after the one before it. What a crash can leave at the end is cut off: a partial
  // header, a last frame that runs past the end without its whole payload, zeros after the last
  // whole frame. Any other frame that is not intact is damage (an empty frame too, under
  // EmptyFrames::Damaged): it fails the open (CrcMismatch, the file left unchanged) unless
  // truncate_on_corruption, which cuts the file at the end of the last intact frame. No cut is made
  // that would leave the log ending below options.min_last_lsn, and a first frame above
  // options.max_first_lsn, or one whose lsn a whole second frame does not follow while it follows
  // another lsn the first may carry (also a first lsn of 0), is never cut: each fails CrcMismatch
  // with the file unchanged, naming offset 0. What was
  // read is then synced and counted durable, so last_lsn() == durable_lsn() == the lsn of the last
  // intact frame (0 for an empty log), and appends go on from the lsn after it. A CrcMismatch is
  // logged first, naming the file and the offset at which a cut keeps every frame before it.
  // Errors: Io (directory, open, read, cut or sync failed, or no memory for a payload or to judge
  // the log's end; the error line names the file), CrcMismatch, Encryption (the cipher could not
  // decrypt a frame). The file is opened with `opener`.
  [[nodiscard]] static std::expected<Wal, WalError> open_with_cipher(
      const std::filesystem::path& path, WalOptions options,
      std::shared_ptr<const AtRestCipher> cipher, const WalFileOpener& opener = open_wal_file);
  // As open_with_cipher, and hands every intact frame of the open's scan to `consumer` in file
  // order: the frames a replay right after the open would hand out, read once instead of twice.
  // An error from `consumer` ends the scan before the tail is cut and is returned unchanged; a
  // consumer that must leave the open's effects as they are keeps its error to itself.
  [[nodiscard]] static std::expected<Wal, WalError> open_replaying(
      const std::filesystem::path& path, WalOptions options, std::shared_ptr<const AtRestCipher> cipher,
      const WalFileOpener& opener, const WalConsumer& consumer);
  // The same, handing `consumer` where each frame lies.
  [[nodiscard]] static std::expected<Wal, WalError> open_replaying(
      const std::filesystem::path& path, WalOptions options, std::shared_ptr<const AtRestCipher> cipher,
      const WalFileOpener& opener, const WalFrameConsumer& consumer);
  // As open_with_cipher, over an already opened file; `path` only names it in log events.
  [[nodiscard]] static std::expected<Wal, WalError> open_file(
      std::unique_ptr<WalFile> file, const std::filesystem::path& path, WalOptions options,
      std::shared_ptr<const AtRestCipher> cipher);

  Wal(Wal&& other) noexcept;
  Wal& operator=(Wal&& other) noexcept;
  Wal(const Wal&) = delete;
  Wal& operator=(const Wal&) = delete;
  // Drops the file; bytes still buffered and not synced are lost.
  ~Wal();

  // Encrypts `payload`, writes it as one frame with the next lsn and syncs when the sync policy
  // says so. Returns the frame's lsn. Errors: Encryption (nothing written, no lsn used); Io when
  // the stored payload exceeds WalFrame::kMaxPayload (nothing written, no lsn used, the log stays
  // usable); Io when a write or the sync fails (the frame is dropped by the recovery, see the
  // class comment); Failed on a failed log that still cannot recover.
  [[nodiscard]] std::expected<std::uint64_t, WalError> append(std::span<const std::byte> payload);
  // As append, returning the frame's stamp: its lsn and the checksum it stores.
  [[nodiscard]] std::expected<FrameStamp, WalError> append_stamped(std::span<const std::byte> payload);
  // As one append per payload, in order and with consecutive lsns, but the frames go to the file in
  // one write, and the sync policy counts them all before it decides once whether to sync (under
  // Always: one sync after the last frame). Returns the last frame's lsn (last_lsn() for an empty
  // batch, which writes nothing). Errors: Encryption, or Io for a payload too large, before
  // anything is written (no lsn used, the log stays usable); Io when the write or the sync fails
  // (the recovery drops every frame of the batch, see the class comment); Failed on a failed log
  // that still cannot recover. A crash during the write can leave the first frames of the batch
  // whole in the file; the next open keeps them and cuts the torn one.
  [[nodiscard]] std::expected<std::uint64_t, WalError> append_batch(
      std::span<const std::span<const std::byte>> payloads);

  // Writes out the buffer and forces the file to stable storage; only then durable_lsn() becomes
  // last_lsn(). Errors: Io (the log recovers, see the class comment); Failed on a failed log.
  [[nodiscard]] std::expected<void, WalError> sync();
  // Exactly sync().
  [[nodiscard]] std::expected<void, WalError> flush();

  // Writes out the buffer, then reads every frame from the start of the file and hands each
  // intact one to `consumer` in file order. A torn tail is cut as at open; whatever was appended
  // but not yet synced is synced before durable_lsn() moves. Returns the last intact frame's lsn
  // (0 if none), which then is both last_lsn() and durable_lsn(). Errors: CrcMismatch (damage with
  // the flag off, a first frame above max_first_lsn, or a cut below min_last_lsn; file unchanged),
  // Encryption, the consumer's error unchanged (file unchanged), Io (a read failed; or a write,
  // cut or sync failed, after which the log recovers); Failed on a failed log. After an error
  // other than a recovered one the lsn counters are unchanged.
  [[nodiscard]] std::expected<std::uint64_t, WalError> replay(const WalConsumer& consumer);
  // replay, handing `consumer` where each frame lies.
  [[nodiscard]] std::expected<std::uint64_t, WalError> replay_frames(const WalFrameConsumer& consumer);

  // Writes out the buffer, then shortens the file to `length` bytes when it is longer; otherwise
  // does nothing. Errors: Io (a failed write or cut; the log recovers); Failed on a failed log.
  [[nodiscard]] std::expected<void, WalError> truncate_to(std::uint64_t length);

  // The lsn of the last frame appended, or of the last intact frame found by the last read.
  std::uint64_t last_lsn() const noexcept { return last_lsn_.load(); }
  // The last_lsn() value at the end of the last successful sync or read. Never above last_lsn().
  std::uint64_t durable_lsn() const noexcept { return durable_lsn_.load(); }
  // Whether the log is failed: a write, sync or cut failed and the recovery has not yet succeeded.
  bool is_failed() const noexcept { return failure_.has_value(); }
  const WalOptions& options() const noexcept { return options_; }
  // The file's path, as the open was given it.
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  Wal(std::unique_ptr<WalFile> file, std::filesystem::path path, WalOptions options,
      std::shared_ptr<const AtRestCipher> cipher);
  // Opens over `file`, handing the scan's frames to `consumer`.
  static std::expected<Wal, WalError> open_scanned(std::unique_ptr<WalFile> file, const std::filesystem::path& path,
                                                   WalOptions options, std::shared_ptr<const AtRestCipher> cipher,
                                                   const WalFrameConsumer& consumer);
  // The payload as a frame stores it: through the cipher and within WalFrame::kMaxPayload.
  [[nodiscard]] std::expected<std::vector<std::byte>, WalError> stored_form(std::span<const std::byte> payload) const;
  // Counts `frames` frames just written and syncs when the sync policy says so.
  [[nodiscard]] std::expected<void, WalError> count_appended(std::uint64_t frames);
  [[nodiscard]] std::expected<void, WalError> write(std::span<const std::byte> header,
                                                    std::span<const std::byte> stored);
  [[nodiscard]] std::expected<void, WalError> write_buffer();
  [[nodiscard]] std::expected<void, WalError> cut(std::uint64_t length);
  [[nodiscard]] std::expected<void, WalError> sync_file();
  bool sync_due() const;
  // Records the failure of a write, sync or cut, tries to recover at once and returns the failure.
  WalError fail(std::string_view what, std::error_code ec);
  // On a failed log: reopens the file, cuts it back to durable_end_, syncs it and resets the
  // counters to the durable position. Error: Failed with the cause; the log stays failed.
  [[nodiscard]] std::expected<void, WalError> recover();
  // Success on a usable log, else recover().
  [[nodiscard]] std::expected<void, WalError> ensure_usable();

  // Immutable after construction.
  std::unique_ptr<WalFile> file_;
  std::filesystem::path path_;
  WalOptions options_;
  std::shared_ptr<const AtRestCipher> cipher_;

  std::atomic<std::uint64_t> last_lsn_{0};
  std::atomic<std::uint64_t> durable_lsn_{0};
  // Everything below is used only by the mutex holder.
  std::vector<std::byte> buffer_;  // frames appended but not yet written to the file
  std::uint64_t appends_since_sync_ = 0;
  std::chrono::steady_clock::time_point last_sync_;
  // Whether the file may hold bytes, or a cut, not yet forced to stable storage.
  bool unsynced_ = true;
  // Appends that returned their lsn since the last successful sync or read.
  std::uint64_t acknowledged_since_sync_ = 0;
  // File offsets: the end of what was handed to the file, and the end of the last synced frame.
  std::uint64_t file_end_ = 0;
  std::uint64_t durable_end_ = 0;
  // The failure that stopped the log, while it is failed.
  std::optional<WalError> failure_;
  // Whether a recovery may end a failure: not before the first read has found durable_end_, nor
  // once frames whose append returned their lsn would be dropped.
  bool recoverable_ = false;
};

}  // namespace storage::wal
