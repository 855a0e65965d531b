#include "storage/wal/wal_file.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace storage::wal {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

class PosixWalFile final : public WalFile {
 public:
  explicit PosixWalFile(int fd) : fd_(fd) {}
  PosixWalFile(const PosixWalFile&) = delete;
  PosixWalFile& operator=(const PosixWalFile&) = delete;
  ~PosixWalFile() override { ::close(fd_); }

  std::expected<void, std::error_code> append(std::span<const std::byte> data) override {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(last_error());
      }
      data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }

  std::expected<void, std::error_code> sync() override {
    // Not retried on EINTR or anything else: after a failed fsync the kernel may already have
    // dropped the dirty pages, and a second call could report success for data that is gone.
    if (::fsync(fd_) != 0) return std::unexpected(last_error());
    return {};
  }

  std::expected<std::size_t, std::error_code> read_at(std::uint64_t offset,
                                                      std::span<std::byte> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done,
                                static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(last_error());
      }
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

  std::expected<std::uint64_t, std::error_code> size() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return std::unexpected(last_error());
    return static_cast<std::uint64_t>(st.st_size);
  }

  std::expected<void, std::error_code> truncate(std::uint64_t length) override {
    while (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
      if (errno != EINTR) return std::unexpected(last_error());
    }
    return {};
  }

 private:
  int fd_;
};

std::expected<void, std::error_code> sync_directory(const std::filesystem::path& dir) {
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
  bool created = false;
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    created = fd >= 0;
  }
  if (fd < 0) return std::unexpected(last_error());
  auto file = std::make_unique<PosixWalFile>(fd);
  if (created) {
    auto synced = sync_directory(path.parent_path());
    if (!synced) return std::unexpected(synced.error());
  }
  return file;
}

std::expected<std::unique_ptr<WalFile>, std::error_code> open_wal_file_read_only(
    const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  return std::make_unique<PosixWalFile>(fd);
}

}  // namespace storage::wal
