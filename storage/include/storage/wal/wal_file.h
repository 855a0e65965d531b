#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <system_error>

namespace storage::wal {

// The file under a log: every write lands at the end, reads are positional. The log's only way to
// touch the disk, so that tests can put failures in its path. Not thread-safe; owned by one log.
class WalFile {
 public:
  virtual ~WalFile() = default;

  // Writes all of `data` at the end of the file. On failure part of it may have been written.
  [[nodiscard]] virtual std::expected<void, std::error_code> append(std::span<const std::byte> data) = 0;
  // Forces the file's data and metadata to stable storage. A failure means written data may be
  // lost even if a later sync succeeds.
  [[nodiscard]] virtual std::expected<void, std::error_code> sync() = 0;
  // Reads up to `out.size()` bytes at `offset`; returns the count read, fewer only at end of file.
  [[nodiscard]] virtual std::expected<std::size_t, std::error_code> read_at(std::uint64_t offset,
                                                                            std::span<std::byte> out) = 0;
  // The file's current length in bytes.
  [[nodiscard]] virtual std::expected<std::uint64_t, std::error_code> size() = 0;
  // Sets the file's length to `length`.
  [[nodiscard]] virtual std::expected<void, std::error_code> truncate(std::uint64_t length) = 0;
  // Replaces the handle with a fresh one on the same path, opened as the first was (a missing file
  // is not created), so that the old handle's errors stay behind. On failure the old handle stays.
  [[nodiscard]] virtual std::expected<void, std::error_code> reopen() = 0;
};

// Opens `path` for reading and appending, creating it (but not its directory) when absent and never
// truncating it; takes no lock. When the file is created, its directory is synced so that the new
// name survives a crash. Returns the operating system's error on failure; anything but a regular
// file at `path` is refused as core::io::open_regular_file refuses it (a directory:
// is_a_directory; a FIFO, a socket or a device: core::io::kNotRegularFile).
[[nodiscard]] std::expected<std::unique_ptr<WalFile>, std::error_code> open_wal_file(
    const std::filesystem::path& path);

// Opens the file under a log at a path; open_wal_file, or a test's stand-in that puts failures in
// the file's path.
using WalFileOpener =
    std::function<std::expected<std::unique_ptr<WalFile>, std::error_code>(const std::filesystem::path&)>;

// Opens an existing `path` for reading only: a second handle on a log that its owner keeps open,
// which reads never disturb. Appends, syncs and truncations through it fail. Returns the operating
// system's error on failure (a missing file included), and refuses what open_wal_file refuses.
[[nodiscard]] std::expected<std::unique_ptr<WalFile>, std::error_code> open_wal_file_read_only(
    const std::filesystem::path& path);

}  // namespace storage::wal
