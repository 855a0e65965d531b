#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace core::audit {

// The file under an audit log: the few operations the sink needs. The sink owns it and calls it
// under its lock only; tests wrap it to inject failures.
class AuditFile {
 public:
  virtual ~AuditFile() = default;

  // The file's length in bytes, or the I/O error.
  [[nodiscard]] virtual std::expected<std::uint64_t, std::error_code> size() = 0;
  // Reads from `offset` into `out` until `out` is full or the file ends, repeating partial reads.
  // Returns how many bytes were read (fewer than out.size() only at the end of the file), or the
  // I/O error.
  [[nodiscard]] virtual std::expected<std::size_t, std::error_code> read_at(std::uint64_t offset,
                                                                            std::span<char> out) = 0;
  // Writes all of `bytes` at the end of the file, repeating partial writes. On an error some
  // leading bytes may already be in the file. No flush, no sync.
  [[nodiscard]] virtual std::expected<void, std::error_code> append(std::string_view bytes) = 0;
  // Cuts the file to `length` bytes, or returns the I/O error.
  [[nodiscard]] virtual std::expected<void, std::error_code> truncate(std::uint64_t length) = 0;
};

// Opens `path` for reading and appending, creating it when missing; its directory must exist.
// Returns the I/O error when the file cannot be opened.
[[nodiscard]] std::expected<std::unique_ptr<AuditFile>, std::error_code> open_audit_file(
    const std::filesystem::path& path);

}  // namespace core::audit
