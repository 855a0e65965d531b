#include "snapshot/replace_file.h"

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/io/posix.h"
#include "core/io/unique_fd.h"

namespace storage::snapshot {

namespace {

using core::io::last_error;
using core::io::UniqueFd;

// How much a file that grew past its size at the open is read at a time.
constexpr std::size_t kGrowth = 64 * 1024;

}  // namespace

std::expected<void, std::error_code> replace_file(const std::filesystem::path& path,
                                                  const std::filesystem::path& temp,
                                                  std::span<const std::byte> bytes,
                                                  const std::function<void(std::string_view)>& step) {
  const auto reached = [&](std::string_view name) {
    if (step) step(name);
  };
  {
    // Whatever is in the temporary file's place is a leftover; a FIFO there would block the open.
    ::unlink(temp.c_str());
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) return std::unexpected(last_error());
    if (auto r = core::io::write_all(fd.get(), bytes); !r) return r;
    reached("temporary file written");
    // Synced before the rename: otherwise a power loss can leave the new name on an empty or
    // partial file, and the old content is gone too.
    if (auto r = core::io::sync_fd(fd.get()); !r) return r;
    if (auto r = fd.close(); !r) return r;
    reached("temporary file synced");
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) return std::unexpected(last_error());
  reached("renamed");
  if (auto r = core::io::sync_directory(path.parent_path()); !r) return r;
  reached("directory synced");
  return {};
}

std::expected<std::vector<std::byte>, std::error_code> read_whole_file(const std::filesystem::path& path) {
  auto opened = core::io::open_regular_file(path, O_RDONLY);
  if (!opened) return std::unexpected(opened.error());
  UniqueFd fd(*opened);
  struct stat st {};
  const std::size_t known = ::fstat(fd.get(), &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  // Read straight into the vector, never through a buffer on the stack, which a small stack limit
  // cannot hold. The byte past the known size lets the read that finds the end find it in place.
  std::vector<std::byte> bytes(known + 1);
  std::size_t size = 0;
  for (;;) {
    if (size == bytes.size()) bytes.resize(size + kGrowth);
    const ssize_t n = ::read(fd.get(), bytes.data() + size, bytes.size() - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  bytes.resize(size);
  return bytes;
}

}  // namespace storage::snapshot
