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
#include "storage/wal/wal_error.h"
#include "storage/wal/wal_file.h"
#include "storage/wal/wal_frame.h"
#include "storage/wal/wal_options.h"

namespace storage::wal {

// Receives one intact frame during a replay: its lsn as stored and its plaintext, which it owns.
// An error ends the replay and is returned from it unchanged.
using WalConsumer =
    std::function<std::expected<void, WalError>(std::uint64_t lsn, std::vector<std::byte> plaintext)>;

// An append-only log of checksummed frames (see wal_frame.h) in one file, each holding one opaque
// payload that has passed through the at-rest cipher. The log never compacts; it shrinks only when
// a read cuts a damaged tail.
//
// Not thread-safe: its one holder keeps it behind a mutex held across each whole operation (an
// append with its sync, a sync, a replay). Only last_lsn() and durable_lsn() may be called without
// that mutex. Moving a Wal is allowed only while nobody else uses it.
//
// Failed state: once a write, a sync or a cut of the file has failed, the bytes on disk are
// unknown, so the log stops. Every later append, sync, flush, replay and truncate_to returns the
// first failure's Io error, and durable_lsn() no longer moves. Reopening the file (a new Wal)
// scans it and keeps what really reached the disk. A failed sync is never retried.
class Wal {
 public:
  // Write buffer in front of the file.
  static constexpr std::size_t kWriteBufferSize = 8192;

  // Opens `path` with a fresh PassThroughCipher; see open_with_cipher.
  [[nodiscard]] static std::expected<Wal, WalError> open(const std::filesystem::path& path,
                                                         WalOptions options);
  // Creates the parent directories, opens or creates the file (never truncating it) and scans the
  // whole log: a torn tail (the file ends inside a frame, or a length runs past the end) is cut
  // off; what was read is then synced and counted durable, so last_lsn() == durable_lsn() == the
  // lsn of the last intact frame (0 for an empty log). Errors: Io (directory, open, read, cut or
  // sync failed), CrcMismatch (a damaged frame and truncate_on_corruption off; the file is left
  // unchanged), Encryption (the cipher could not decrypt a frame).
  [[nodiscard]] static std::expected<Wal, WalError> open_with_cipher(
      const std::filesystem::path& path, WalOptions options,
      std::shared_ptr<const AtRestCipher> cipher);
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
  // usable); Io when a write or the sync fails (the lsn is used and the log is failed); the stored
  // failure on a failed log.
  [[nodiscard]] std::expected<std::uint64_t, WalError> append(std::span<const std::byte> payload);

  // Writes out the buffer and forces the file to stable storage; only then durable_lsn() becomes
  // last_lsn(). Errors: Io (the log is failed); the stored failure on a failed log.
  [[nodiscard]] std::expected<void, WalError> sync();
  // Exactly sync().
  [[nodiscard]] std::expected<void, WalError> flush();

  // Writes out the buffer, then reads every frame from the start of the file and hands each
  // intact one to `consumer` in file order. A torn tail is cut as at open; whatever was appended
  // but not yet synced is synced before durable_lsn() moves. Returns the last intact frame's lsn
  // (0 if none), which then is both last_lsn() and durable_lsn(). Errors: CrcMismatch (flag off;
  // file unchanged), Encryption, the consumer's error unchanged (file unchanged), Io (a read
  // failed; or a write, cut or sync failed, which fails the log); the stored failure on a failed
  // log. After an error the lsn counters are unchanged.
  [[nodiscard]] std::expected<std::uint64_t, WalError> replay(const WalConsumer& consumer);

  // Writes out the buffer, then shortens the file to `length` bytes when it is longer; otherwise
  // does nothing. Errors: Io (a failed write or cut fails the log); the stored failure.
  [[nodiscard]] std::expected<void, WalError> truncate_to(std::uint64_t length);

  // The lsn of the last frame appended, or of the last intact frame found by the last read.
  std::uint64_t last_lsn() const noexcept { return last_lsn_.load(); }
  // The last_lsn() value at the end of the last successful sync or read. Never above last_lsn().
  std::uint64_t durable_lsn() const noexcept { return durable_lsn_.load(); }
  // Whether a write, sync or cut has failed; see the class comment.
  bool is_failed() const noexcept { return failure_.has_value(); }
  const WalOptions& options() const noexcept { return options_; }

 private:
  Wal(std::unique_ptr<WalFile> file, std::filesystem::path path, WalOptions options,
      std::shared_ptr<const AtRestCipher> cipher);

  [[nodiscard]] std::expected<void, WalError> write(std::span<const std::byte> header,
                                                    std::span<const std::byte> stored);
  [[nodiscard]] std::expected<void, WalError> write_buffer();
  [[nodiscard]] std::expected<void, WalError> cut(std::uint64_t length);
  [[nodiscard]] std::expected<void, WalError> sync_file();
  bool sync_due() const;
  // Records the first failure of a write, sync or cut and returns it.
  WalError fail(std::string_view what, std::error_code ec);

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
  std::optional<WalError> failure_;
};

}  // namespace storage::wal
