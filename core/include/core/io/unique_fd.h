#pragma once

#include <expected>
#include <system_error>

namespace core::io {

// Owns one file descriptor and closes it on every path out of the scope that opened it.
// Not thread-safe; movable neither, so that exactly one owner closes the descriptor.
class UniqueFd {
 public:
  // Takes `fd`, which may be negative (a failed open), in which case nothing is closed.
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const noexcept { return fd_; }

  // Closes now and returns errno of a failed close; a failed close can be the first sign of a lost
  // write, so a writer closes through this rather than leaving it to the destructor. The descriptor
  // is given up either way.
  [[nodiscard]] std::expected<void, std::error_code> close();

 private:
  int fd_;
};

}  // namespace core::io
