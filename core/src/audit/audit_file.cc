/*
 * Opens an audit log as a POSIX file descriptor and wraps it in AuditFile. Its size,
 * positioned-read, append and truncate calls each forward to a core::io helper on that descriptor.
 * The wrapper owns the descriptor and closes it on destruction, which is why copying is deleted.
 */
#include "core/audit/audit_file.h"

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

  std::expected<std::size_t, std::error_code> read_at(std::uint64_t offset, std::span<char> out) override {
    return core::io::read_at(fd_, offset, std::as_writable_bytes(out));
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
