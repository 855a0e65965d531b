/*
 * Names errno values with fixed kind names and builds a one-line debug text for an OS error from
 * its value, kind name and message. Any code without a name of its own is Uncategorized.
 */
#include "core/io/os_error.h"

#include <cerrno>

namespace core::io {

std::string_view kind_name(int error) noexcept {
  // EAGAIN and EWOULDBLOCK share a value on some systems and not on others, so they cannot both be
  // case labels.
  if (error == EAGAIN || error == EWOULDBLOCK) return "WouldBlock";
  // Several errno values can share one kind, as EACCES and EPERM do below.
  switch (error) {
    case E2BIG: return "ArgumentListTooLong";
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case EBUSY: return "ResourceBusy";
    case ECONNABORTED: return "ConnectionAborted";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case EDEADLK: return "Deadlock";
    case EDQUOT: return "FilesystemQuotaExceeded";
    case EEXIST: return "AlreadyExists";
    case EFBIG: return "FileTooLarge";
    case EHOSTUNREACH: return "HostUnreachable";
    case EINPROGRESS: return "InProgress";
    case EINTR: return "Interrupted";
    case EINVAL: return "InvalidInput";
    case EISDIR: return "IsADirectory";
    case ELOOP: return "FilesystemLoop";
    case EMLINK: return "TooManyLinks";
    case ENAMETOOLONG: return "InvalidFilename";
    case ENETDOWN: return "NetworkDown";
    case ENETUNREACH: return "NetworkUnreachable";
    case ENOENT: return "NotFound";
    case ENOMEM: return "OutOfMemory";
    case ENOSPC: return "StorageFull";
    case ENOSYS: return "Unsupported";
    case ENOTCONN: return "NotConnected";
    case ENOTDIR: return "NotADirectory";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case EPIPE: return "BrokenPipe";
    case EROFS: return "ReadOnlyFilesystem";
    case ESPIPE: return "NotSeekable";
    case ESTALE: return "StaleNetworkFileHandle";
    case ETIMEDOUT: return "TimedOut";
    case ETXTBSY: return "ExecutableFileBusy";
    case EXDEV: return "CrossesDevices";
    case EACCES:
    case EPERM: return "PermissionDenied";
    default: return "Uncategorized";
  }
}

// The code's value is looked up as an errno, whatever the code's category.
std::string debug_form(std::error_code os) {
  // On Linux, ENOENT gives: Os { code: 2, kind: NotFound, message: "No such file or directory" }.
  std::string out = "Os { code: " + std::to_string(os.value()) + ", kind: ";
  out.append(kind_name(os.value()));
  out += ", message: \"";
  // Quotes and backslashes in the message get a backslash before them, so say "x" becomes say
  // \"x\". Every other character, control characters included, is copied as it is.
  for (const char c : os.message()) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out += "\" }";
  return out;
}

}  // namespace core::io
