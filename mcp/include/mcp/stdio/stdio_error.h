#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace mcp::stdio {

// Why the stdio loop stopped.
enum class StdioErrc : std::uint8_t {
  Read = 1,   // reading standard input failed (os holds errno)
  Write,      // writing standard output failed (os holds errno), such as a closed pipe
  WriteZero,  // a write accepted no bytes
};

// The fixed text of each code.
std::string_view text(StdioErrc code) noexcept;

struct StdioError {
  StdioErrc code;
  std::error_code os;  // the operating system's error; empty for WriteZero
};

// text(code) and the operating system's message.
std::string message(const StdioError& e);

// The form the program prints after "Error: ": the operating system error's debug form
// (core/io/os_error.h), as in Os { code: 32, kind: BrokenPipe, message: "Broken pipe" }, or
// Kind(WriteZero).
std::string debug_form(const StdioError& e);

}  // namespace mcp::stdio
