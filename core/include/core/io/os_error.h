#pragma once

#include <string>
#include <string_view>
#include <system_error>

// How an operating-system error is written where a person reads it: in the "Error: " line of a
// failed start or shutdown and inside the debug forms of the errors that wrap one. Every error type
// that carries an errno prints it through here, so the kinds stay the same everywhere.
namespace core::io {

// The kind name of errno value `error`: the platform's error kinds (NotFound, PermissionDenied,
// IsADirectory, StorageFull, ...). EAGAIN and EWOULDBLOCK are WouldBlock, EACCES and EPERM are
// PermissionDenied; a value that names no kind, and any value that is no errno, is Uncategorized.
[[nodiscard]] std::string_view kind_name(int error) noexcept;

// `os` as Os { code: 21, kind: IsADirectory, message: "Is a directory" }: the errno, its kind and
// the system's text for it, quoted with '"' and '\' escaped.
[[nodiscard]] std::string debug_form(std::error_code os);

}  // namespace core::io
