/*
 * Checks the naming of errno values by kind and the debug text built from an error code, including
 * how that text escapes its message.
 */
#include "core/io/os_error.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace core::io {
namespace {

TEST(OsErrorTest, EveryErrnoWithAKindIsNamed) {
  struct Case {
    int error;
    std::string_view kind;
  };
  // Several codes share a kind, as EACCES and EPERM both read PermissionDenied. Codes with no kind
  // of their own read Uncategorized, whether known (EIO, EBADF, ENXIO) or not (0, -1, 100000).
  constexpr Case kCases[] = {
      {E2BIG, "ArgumentListTooLong"},   {EADDRINUSE, "AddrInUse"},
      {EADDRNOTAVAIL, "AddrNotAvailable"}, {EBUSY, "ResourceBusy"},
      {ECONNABORTED, "ConnectionAborted"}, {ECONNREFUSED, "ConnectionRefused"},
      {ECONNRESET, "ConnectionReset"},  {EDEADLK, "Deadlock"},
      {EDQUOT, "FilesystemQuotaExceeded"}, {EEXIST, "AlreadyExists"},
      {EFBIG, "FileTooLarge"},          {EHOSTUNREACH, "HostUnreachable"},
      {EINPROGRESS, "InProgress"},      {EINTR, "Interrupted"},
      {EINVAL, "InvalidInput"},         {EISDIR, "IsADirectory"},
      {ELOOP, "FilesystemLoop"},        {EMLINK, "TooManyLinks"},
      {ENAMETOOLONG, "InvalidFilename"}, {ENETDOWN, "NetworkDown"},
      {ENETUNREACH, "NetworkUnreachable"}, {ENOENT, "NotFound"},
      {ENOMEM, "OutOfMemory"},          {ENOSPC, "StorageFull"},
      {ENOSYS, "Unsupported"},          {ENOTCONN, "NotConnected"},
      {ENOTDIR, "NotADirectory"},       {ENOTEMPTY, "DirectoryNotEmpty"},
      {EPIPE, "BrokenPipe"},            {EROFS, "ReadOnlyFilesystem"},
      {ESPIPE, "NotSeekable"},          {ESTALE, "StaleNetworkFileHandle"},
      {ETIMEDOUT, "TimedOut"},          {ETXTBSY, "ExecutableFileBusy"},
      {EXDEV, "CrossesDevices"},        {EACCES, "PermissionDenied"},
      {EPERM, "PermissionDenied"},      {EAGAIN, "WouldBlock"},
      {EWOULDBLOCK, "WouldBlock"},      {EIO, "Uncategorized"},
      {EBADF, "Uncategorized"},         {ENXIO, "Uncategorized"},
      {0, "Uncategorized"},             {-1, "Uncategorized"},
      {100000, "Uncategorized"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(kind_name(c.error), c.kind);
  }
}

TEST(OsErrorTest, DebugFormNamesCodeKindAndMessage) {
  // The text joins the numeric value, its kind name and the category's message; the expected
  // numbers and texts are those the platform gives for these std::errc values.
  EXPECT_EQ(debug_form(std::make_error_code(std::errc::is_a_directory)),
            R"(Os { code: 21, kind: IsADirectory, message: "Is a directory" })");
  EXPECT_EQ(debug_form(std::make_error_code(std::errc::no_space_on_device)),
            R"(Os { code: 28, kind: StorageFull, message: "No space left on device" })");
}

// A category whose text needs escapes, as some systems' messages might.
class QuotingCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "quoting"; }
  // The message holds double quotes and a backslash, the characters debug_form has to escape.
  std::string message(int) const override { return R"(say "no" \ now)"; }
};

TEST(OsErrorTest, DebugFormEscapesTheMessage) {
  static const QuotingCategory category;
  // The kind follows the value alone, EIO here, whatever the category. In the output each double
  // quote gains a backslash before it and the backslash is doubled.
  EXPECT_EQ(debug_form(std::error_code(EIO, category)),
            R"(Os { code: 5, kind: Uncategorized, message: "say \"no\" \\ now" })");
}

}  // namespace
}  // namespace core::io
