#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace mcp::stdio {

// The longest request line, newline included, and the longest response text, newline excluded.
inline constexpr std::size_t kMaxMessageBytes = 8'388'608;

// The size of the buffer standard input is read through.
inline constexpr std::size_t kReadBufferBytes = 8192;

// One blocking read into `buffer`: the number of bytes read, 0 at the end of input, or errno.
using ReadFn = std::function<std::expected<std::size_t, std::error_code>(std::span<char> buffer)>;

// The error a reader gives once it was told to stop (fd_reader's and LineReader's `stop_fd`). No
// read of a descriptor reports it; `serve` ends on it as at the end of input.
[[nodiscard]] std::error_code read_stopped() noexcept;

// A read from descriptor `fd`, repeating interrupted calls. With `stop_fd` (not -1) it first waits
// until either descriptor is readable, and gives read_stopped() without reading once `stop_fd` is,
// even when input is waiting too. Both descriptors are borrowed; `fd` stays in blocking mode.
ReadFn fd_reader(int fd, int stop_fd = -1);

// One line of input as the reader delivers it.
struct Line {
  // The line's bytes with its newline when one arrived. Empty when the line was too large.
  std::string bytes;
  // The line exceeded the limit; its bytes were read to the newline (or the end) and dropped.
  bool too_large = false;
};

// Splits input into lines of at most a limit, reading through a fixed buffer. Never holds more than
// the limit of one line plus the buffer: the bytes of a line that is too long are dropped as they
// arrive. Not thread-safe; borrows nothing.
class LineReader {
 public:
  explicit LineReader(ReadFn read, std::size_t max_line_bytes = kMaxMessageBytes,
                      std::size_t buffer_bytes = kReadBufferBytes);

  // Makes `next` give read_stopped() once descriptor `stop_fd` is readable, also while lines read
  // before are still buffered. Borrows the descriptor for the reader's life.
  void stop_when_readable(int stop_fd) { stop_fd_ = stop_fd; }

  // The next line; nullopt when input ended before any byte of it; or the read's errno (the bytes
  // of a line begun are then dropped). A last line without a newline is delivered at the end of
  // input.
  [[nodiscard]] std::expected<std::optional<Line>, std::error_code> next();

 private:
  ReadFn read_;
  int stop_fd_ = -1;
  std::size_t max_line_bytes_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;  // first unread byte of buffer_
  std::size_t end_ = 0;    // one past the last read byte of buffer_
};

}  // namespace mcp::stdio
