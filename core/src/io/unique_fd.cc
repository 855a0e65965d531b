/*
 * Owns a file descriptor and closes it on destruction, unless close has already run and reported
 * its result.
 */
#include "core/io/unique_fd.h"

#include <unistd.h>

#include "core/io/posix.h"

namespace core::io {

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::error_code> UniqueFd::close() {
  const int fd = fd_;
  // The descriptor is given up before the call, so even a failed close leaves nothing for the
  // destructor to close again.
  fd_ = -1;
  if (::close(fd) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace core::io
