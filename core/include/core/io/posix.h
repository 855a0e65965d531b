#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <system_error>

// The low-level loops every file of ours repeats around POSIX calls on a descriptor the caller owns.
// Each returns errno as a std::error_code (generic category, so it compares with std::errc); none
// logs, closes the caller's descriptor, or retries anything but an interrupted call.
namespace core::io {

// errno of the call that just failed.
[[nodiscard]] std::error_code last_error() noexcept;

// Writes all of `bytes` to `fd`, repeating partial and interrupted writes. On an error some
// leading bytes may already be written.
[[nodiscard]] std::expected<void, std::error_code> write_all(int fd, std::span<const std::byte> bytes);

// Reads into `out` from byte `offset` of the file of `fd`, repeating partial and interrupted reads
// until `out` is full or the file ends. Returns the number of bytes read: out.size() unless the
// file ends first. On an error some leading bytes of `out` may already be filled.
[[nodiscard]] std::expected<std::size_t, std::error_code> read_at(int fd, std::uint64_t offset,
                                                                  std::span<std::byte> out);

// Makes the written data of `fd` durable with one fsync, never repeated (see the source for why).
[[nodiscard]] std::expected<void, std::error_code> sync_fd(int fd);

// Cuts the file of `fd` to `length` bytes, repeating interrupted calls.
[[nodiscard]] std::expected<void, std::error_code> truncate_fd(int fd, std::uint64_t length);

// The length in bytes of the file of `fd`.
[[nodiscard]] std::expected<std::uint64_t, std::error_code> file_size(int fd);

// What open_regular_file gives for a path that names neither a regular file nor a directory (a
// FIFO, a socket, a device).
inline constexpr std::errc kNotRegularFile = std::errc::not_supported;

// Opens an existing file for `flags` (O_RDONLY, or O_WRONLY with O_APPEND; O_CLOEXEC is added)
// without blocking, and keeps it only when it is a regular file: a FIFO in its place would block
// the open or its reads until a writer came, and a device or socket is no file of ours. Clears
// O_NONBLOCK again before returning the descriptor, which the caller owns. On an error nothing
// stays open and errno holds the error's value too. Errors: errno of the open (ENOENT when
// absent); std::errc::is_a_directory for a directory; kNotRegularFile for anything else that is
// not a regular file.
[[nodiscard]] std::expected<int, std::error_code> open_regular_file(const std::filesystem::path& path, int flags);

// Makes the entries of directory `dir` (the working directory when empty) durable: opens it,
// syncs it and closes it, reporting a failure of any of the three.
[[nodiscard]] std::expected<void, std::error_code> sync_directory(const std::filesystem::path& dir);

}  // namespace core::io
