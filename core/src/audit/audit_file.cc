#include "core/audit/audit_file.h"

#include <cerrno>
#include <span>

#include <fcntl.h>
#include <unistd.h>

#include "core/io/posix.h"

namespace core::audit {

namespace {

using core::io::last_error;

class PosixAuditFile final : public AuditFile {
 public:
  explicit PosixAuditFile(int fd) : fd_(fd) {}
  ~PosixAuditFile() override { ::close(fd_); }
  PosixAuditFile(const PosixAuditFile&) = delete;
  PosixAuditFile& operator=(const PosixAuditFile&) = delete;

  std::expected<std::uint64_t, std::error_code> size() override { return core::io::file_size(fd_); }

  std::expected<std::string, std::error_code> read_all() override {
    std::string out;
    char block[64 * 1024];
    for (;;) {
      const ssize_t n = ::pread(fd_, block, sizeof block, static_cast<off_t>(out.size()));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(last_error());
      }
      if (n == 0) return out;
      out.append(block, static_cast<std::size_t>(n));
    }
  }

  std::expected<void, std::error_code> append(std::string_view bytes) override {
    return core::io::write_all(fd_, std::as_bytes(std::span(bytes)));
  }

  std::expected<void, std::error_code> truncate(std::uint64_t length) override {
    return core::io::truncate_fd(fd_, length);
  }

 private:
  int fd_;
};

}  // namespace

std::expected<std::unique_ptr<AuditFile>, std::error_code> open_audit_file(const std::filesystem::path& path) {
  // O_APPEND: every write lands at the current end, also after another opener appended.
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(last_error());
  return std::make_unique<PosixAuditFile>(fd);
}

}  // namespace core::audit
