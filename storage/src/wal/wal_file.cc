/*
 * Opens log files on POSIX behind the WalFile interface. open_wal_file opens read-write in append
 * mode, creating the file when missing, and open_wal_file_read_only opens an existing file
 * read-only. Each PosixWalFile owns one descriptor, closes it on destruction and forwards every
 * operation to the core::io helpers. A newly created file gets its directory fsynced so the new
 * directory entry reaches disk too.
 */
#include "storage/wal/wal_file.h"

#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "core/io/posix.h"

namespace storage::wal {

namespace {

using core::io::last_error;

class PosixWalFile final : public WalFile {
 public:
  PosixWalFile(int fd, std::filesystem::path path, int flags) : fd_(fd), path_(std::move(path)), flags_(flags) {}
  PosixWalFile(const PosixWalFile&) = delete;
  PosixWalFile& operator=(const PosixWalFile&) = delete;
  ~PosixWalFile() override { ::close(fd_); }

  std::expected<void, std::error_code> append(std::span<const std::byte> data) override {
    return core::io::write_all(fd_, data);
  }

  std::expected<void, std::error_code> sync() override { return core::io::sync_fd(fd_); }

  std::expected<std::size_t, std::error_code> read_at(std::uint64_t offset,
                                                      std::span<std::byte> out) override {
    return core::io::read_at(fd_, offset, out);
  }

  std::expected<std::uint64_t, std::error_code> size() override { return core::io::file_size(fd_); }

  std::expected<void, std::error_code> truncate(std::uint64_t length) override {
    return core::io::truncate_fd(fd_, length);
  }

  // The new descriptor is opened before the old one is closed, so a failed open leaves the file
  // working on the old descriptor. Without O_CREAT in flags_, a file that has vanished is not
  // recreated.
  std::expected<void, std::error_code> reopen() override {
    auto fd = core::io::open_regular_file(path_, flags_);
    if (!fd) return std::unexpected(fd.error());
    ::close(fd_);
    fd_ = *fd;
    return {};
  }

 private:
  int fd_;
  std::filesystem::path path_;
  int flags_;  // of the open, without O_CREAT
};

// Unlike core::io::sync_directory, a failed close after a good fsync is not reported: the
// descriptor was opened read-only and holds no written data of its own.
std::expected<void, std::error_code> sync_directory(const std::filesystem::path& dir) {
  // An empty parent path, as for a bare file name, means the current directory.
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  const int rc = ::fsync(fd);
  const std::error_code ec = rc == 0 ? std::error_code{} : last_error();
  ::close(fd);
  if (ec) return std::unexpected(ec);
  return {};
}

}  // namespace

std::expected<std::unique_ptr<WalFile>, std::error_code> open_wal_file(
    const std::filesystem::path& path) {
  constexpr int kFlags = O_RDWR | O_APPEND | O_CLOEXEC;
  bool created = false;
  auto fd = core::io::open_regular_file(path, kFlags);
  // Only a missing file leads to creation; any other open error is returned as it is below.
  if (!fd && fd.error() == std::errc::no_such_file_or_directory) {
    const int new_fd = ::open(path.c_str(), kFlags | O_CREAT, 0644);
    if (new_fd < 0) return std::unexpected(last_error());
    fd = new_fd;
    created = true;
  }
  if (!fd) return std::unexpected(fd.error());
  // The file object is built before the directory sync, so a failed sync still closes the
  // descriptor through its destructor.
  auto file = std::make_unique<PosixWalFile>(*fd, path, kFlags);
  if (created) {
    auto synced = sync_directory(path.parent_path());
    if (!synced) return std::unexpected(synced.error());
  }
  return file;
}

std::expected<std::unique_ptr<WalFile>, std::error_code> open_wal_file_read_only(
    const std::filesystem::path& path) {
  constexpr int kFlags = O_RDONLY | O_CLOEXEC;
  auto fd = core::io::open_regular_file(path, kFlags);
  if (!fd) return std::unexpected(fd.error());
  return std::make_unique<PosixWalFile>(*fd, path, kFlags);
}

}  // namespace storage::wal
