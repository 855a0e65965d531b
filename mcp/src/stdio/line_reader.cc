/*
 * Splits a byte stream into newline-terminated lines, with a size cap on each. fd_reader makes the
 * read function: given a stop descriptor, it polls both descriptors and reports read_stopped as
 * soon as the stop side is readable; otherwise it blocks in read. LineReader keeps unread bytes
 * between calls in buffer_, from begin_ to end_. Because of this, next returns one line at a time
 * even when one read brings several.
 */
#include "mcp/stdio/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/io/posix.h"

namespace mcp::stdio {

std::error_code read_stopped() noexcept { return std::make_error_code(std::errc::operation_canceled); }

ReadFn fd_reader(int fd, int stop_fd) {
  return [fd, stop_fd](std::span<char> buffer) -> std::expected<std::size_t, std::error_code> {
    // A negative stop_fd skips the poll and reads at once. The stop descriptor is checked first,
    // so when both are ready the stop wins, even with input still pending.
    while (stop_fd >= 0) {
      pollfd watched[2] = {{stop_fd, POLLIN, 0}, {fd, POLLIN, 0}};
      if (::poll(watched, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(core::io::last_error());
      }
      if (watched[0].revents != 0) return std::unexpected(read_stopped());
      // Readable, at its end, or failed: the read below tells which.
      if (watched[1].revents != 0) break;
    }
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(core::io::last_error());
    }
  };
}

LineReader::LineReader(ReadFn read, std::size_t max_line_bytes, std::size_t buffer_bytes)
    : read_(std::move(read)), max_line_bytes_(max_line_bytes), buffer_(buffer_bytes == 0 ? 1 : buffer_bytes) {}

std::expected<std::optional<Line>, std::error_code> LineReader::next() {
  // The stop descriptor is checked without waiting, so a stop that arrived while the last line was
  // handled takes effect before more buffered lines are returned.
  if (stop_fd_ >= 0) {
    pollfd stop{stop_fd_, POLLIN, 0};
    if (::poll(&stop, 1, 0) > 0) return std::unexpected(read_stopped());
  }
  Line line;
  bool started = false;
  // How much of the line has arrived; counts the dropped bytes of a line that is too large only
  // until it is found too large.
  std::size_t length = 0;
  for (;;) {
    if (begin_ == end_) {
      auto n = read_(std::span<char>(buffer_));
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      begin_ = 0;
      end_ = *n;
    }
    started = true;
    const char* first = buffer_.data() + begin_;
    const std::size_t unread = end_ - begin_;
    const void* newline = std::memchr(first, '\n', unread);
    const std::size_t chunk =
        newline == nullptr ? unread : static_cast<std::size_t>(static_cast<const char*>(newline) - first) + 1;
    if (!line.too_large) {
      // Once a line passes the cap, the rest of it is still consumed up to its newline but not
      // kept. For example, with a cap of 10, a 25-byte line yields one Line marked too_large with
      // empty bytes, and the next call starts at the following line.
      if (length + chunk > max_line_bytes_) {
        line.too_large = true;
        line.bytes = std::string();  // releases what was buffered
      } else {
        line.bytes.append(first, chunk);
        length += chunk;
      }
    }
    begin_ += chunk;
    if (newline != nullptr) break;
  }
  // A read of 0 before any byte means end of input and yields no line; a last line without a
  // newline is still returned.
  if (!started) return std::optional<Line>();
  return std::optional<Line>(std::move(line));
}

}  // namespace mcp::stdio
