/*
 * Holds an exclusive flock on a lock file for as long as a DirectoryLock owns the descriptor. A
 * move takes the descriptor and leaves -1 behind. The destructor closes it, which releases the
 * lock.
 */
#include "storage/repo/directory_lock.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace storage::repo {

std::expected<DirectoryLock, std::error_code> DirectoryLock::acquire(const std::filesystem::path& lock_file) {
  const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  // Owning fd at once means every failing return below closes it.
  DirectoryLock lock(fd);
  int rc = 0;
  do {
    // LOCK_NB makes a lock held elsewhere fail at once instead of waiting; only EINTR is retried.
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // EWOULDBLOCK and EAGAIN are one value on Linux.
    if (errno == EWOULDBLOCK) return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return lock;
}

DirectoryLock::DirectoryLock(DirectoryLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DirectoryLock& DirectoryLock::operator=(DirectoryLock&& other) noexcept {
  if (this != &other) {
    // The lock held before is closed, and so released, before the other's is taken.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DirectoryLock::~DirectoryLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace storage::repo
