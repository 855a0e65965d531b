#include "core/io/posix.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace core::io {

std::error_code last_error() noexcept { return {errno, std::generic_category()}; }

std::expected<void, std::error_code> write_all(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::size_t, std::error_code> read_at(int fd, std::uint64_t offset, std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::expected<void, std::error_code> sync_fd(int fd) {
  // Not retried on EINTR or anything else: after a failed fsync the kernel may already have
  // dropped the dirty pages, and a second call could report success for data that is gone.
  if (::fsync(fd) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> truncate_fd(int fd, std::uint64_t length) {
  while (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return std::unexpected(last_error());
  }
  return {};
}

std::expected<std::uint64_t, std::error_code> file_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<int, std::error_code> open_regular_file(const std::filesystem::path& path, int flags) {
  const auto refuse = [](int fd, int error) -> std::expected<int, std::error_code> {
    if (fd >= 0) ::close(fd);
    errno = error;
    return std::unexpected(std::error_code(error, std::generic_category()));
  };
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
  // A FIFO opened for writing without a reader fails at once with ENXIO instead of blocking.
  if (fd < 0) return refuse(-1, errno == ENXIO ? static_cast<int>(kNotRegularFile) : errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refuse(fd, errno);
  if (S_ISDIR(st.st_mode)) return refuse(fd, EISDIR);
  if (!S_ISREG(st.st_mode)) return refuse(fd, static_cast<int>(kNotRegularFile));
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return refuse(fd, errno);
  return fd;
}

std::expected<void, std::error_code> sync_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  if (::fsync(fd) != 0) {
    const std::error_code ec = last_error();
    ::close(fd);
    return std::unexpected(ec);
  }
  // A failed close can be the first sign of a lost write.
  if (::close(fd) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace core::io
