#pragma once

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace storage::testing {

// Points every descriptor of this process that is open on `path` at /dev/null instead, where
// writes vanish and a cut (ftruncate) or a sync (fsync) fails with EINVAL: a file whose disk has
// started failing, for code that holds it open, whichever of its threads uses the descriptor
// meanwhile. Returns how many descriptors were changed.
inline int break_descriptors_of(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::canonical(path, ec);
  if (ec) return 0;
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) return 0;
  int changed = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::filesystem::path link = std::filesystem::read_symlink(entry.path(), ec);
    if (ec || link != target) continue;
    const int fd = std::stoi(entry.path().filename().string());
    // Through the system call itself: the swap stands for the disk failing, no access of the
    // program's own, which the thread sanitizer would otherwise order against the program's.
    if (fd != null_fd && ::syscall(SYS_dup3, null_fd, fd, O_CLOEXEC) == fd) ++changed;
  }
  ::close(null_fd);
  return changed;
}

}  // namespace storage::testing
