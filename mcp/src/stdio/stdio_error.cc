#include "mcp/stdio/stdio_error.h"

#include <cerrno>

namespace mcp::stdio {

namespace {

// The kind name of the common errno values; the rest are Uncategorized.
std::string_view kind_name(int error) noexcept {
  switch (error) {
    case EPIPE:
      return "BrokenPipe";
    case ENOENT:
      return "NotFound";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case EINTR:
      return "Interrupted";
    case EAGAIN:
      return "WouldBlock";
    case EBADF:
    case EINVAL:
      return "InvalidInput";
    case ENOSPC:
      return "StorageFull";
    case ECONNRESET:
      return "ConnectionReset";
    case EISDIR:
      return "IsADirectory";
    default:
      return "Uncategorized";
  }
}

}  // namespace

std::string_view text(StdioErrc code) noexcept {
  switch (code) {
    case StdioErrc::Read:
      return "reading standard input failed: ";
    case StdioErrc::Write:
      return "writing standard output failed: ";
    case StdioErrc::WriteZero:
      return "failed to write whole buffer";
  }
  return "standard input or output failed";
}

std::string message(const StdioError& e) {
  std::string out(text(e.code));
  if (e.os) out += e.os.message();
  return out;
}

std::string debug_form(std::error_code os) {
  std::string out = "Os { code: " + std::to_string(os.value()) + ", kind: ";
  out.append(kind_name(os.value()));
  out += ", message: \"" + os.message() + "\" }";
  return out;
}

std::string debug_form(const StdioError& e) {
  if (!e.os) return "Kind(WriteZero)";
  return debug_form(e.os);
}

}  // namespace mcp::stdio
