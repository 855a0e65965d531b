/*
 * Opens a log file read-only and scans its frames up to a given lsn into a consumer through
 * read_frames. It returns the last lsn that scan reports.
 */
#include "storage/wal/wal_reader.h"

#include "core/log/log.h"
#include "storage/wal/wal_file.h"
#include "wal/frame_reader.h"

namespace storage::wal {

namespace {

constexpr std::string_view kTarget = "storage::wal";

}  // namespace

std::expected<std::uint64_t, WalError> read_log_up_to(const std::filesystem::path& path, std::uint64_t last_lsn,
                                                      const WalOptions& options, const AtRestCipher& cipher,
                                                      const WalConsumer& consumer) {
  // The entry consumer is wrapped by by_lsn into a frame consumer and handed to the overload
  // below.
  return read_log_up_to(path, last_lsn, options, cipher, by_lsn(consumer));
}

std::expected<std::uint64_t, WalError> read_log_up_to(const std::filesystem::path& path, std::uint64_t last_lsn,
                                                      const WalOptions& options, const AtRestCipher& cipher,
                                                      const WalFrameConsumer& consumer) {
  auto file = open_wal_file_read_only(path);
  // Open failures are logged with the path and errno value, then returned as Io errors. Scan
  // errors pass through unlogged.
  if (!file) {
    core::log::error(kTarget, "cannot open log file for reading",
                     {{"path", path.string()}, {"errno", file.error().value()}});
    return std::unexpected(WalError::from_io(file.error()));
  }
  auto scan = read_frames(**file, path, options, cipher, consumer, last_lsn);
  if (!scan) return std::unexpected(std::move(scan.error()));
  return scan->last_lsn;
}

}  // namespace storage::wal
