#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

namespace storage::repo {

// An exclusive advisory lock (flock) on one lock file, held from acquire until destruction, so
// that a second process cannot open the same data directory meanwhile. The lock belongs to the
// open file description: a second acquire of the same file fails also within one process, and
// the operating system drops the lock when the process dies. The lock file is never removed.
// Movable, not copyable; not thread-safe (its owner holds it).
class DirectoryLock {
 public:
  // Opens or creates `lock_file` (the directory must exist) and locks it without waiting.
  // Errors: std::errc::resource_unavailable_try_again when another holder has it; otherwise the
  // error of the failed open or flock.
  [[nodiscard]] static std::expected<DirectoryLock, std::error_code> acquire(const std::filesystem::path& lock_file);

  DirectoryLock(DirectoryLock&& other) noexcept;
  DirectoryLock& operator=(DirectoryLock&& other) noexcept;
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  // Closes the file, which releases the lock.
  ~DirectoryLock();

 private:
  explicit DirectoryLock(int fd) noexcept : fd_(fd) {}

  int fd_ = -1;
};

}  // namespace storage::repo
