/*
 * Formats a StdioError for the log. message puts the OS error's text after the fixed prefix for
 * its code. debug_form falls back to the WriteZero kind when no OS error is attached, as with the
 * WriteZero error the stdio writer makes.
 */
#include "mcp/stdio/stdio_error.h"

#include "core/io/os_error.h"

namespace mcp::stdio {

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

std::string debug_form(const StdioError& e) {
  if (!e.os) return "Kind(WriteZero)";
  return core::io::debug_form(e.os);
}

}  // namespace mcp::stdio
