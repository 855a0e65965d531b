#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "mcp/connection/mcp_connection.h"
#include "mcp/protocol/dispatcher.h"
#include "mcp/stdio/line_reader.h"
#include "mcp/stdio/stdio_error.h"

namespace mcp::stdio {

// One write of some leading bytes of `bytes`: how many were accepted, or errno.
using WriteFn = std::function<std::expected<std::size_t, std::error_code>(std::span<const char> bytes)>;

// A write to descriptor `fd`, repeating interrupted calls. The descriptor is borrowed.
WriteFn fd_writer(int fd);

// The response text, without its newline, for one line of input; nullopt when nothing is to be
// written (a notification). A line that was too large gets -32600 "Message too large" and one that
// is not exactly one JSON value -32700 "Parse error", both with id null; the rest goes to the
// dispatcher. A response longer than kMaxMessageBytes is replaced by -32603 "Response too large"
// with the response's id. Never fails.
[[nodiscard]] std::optional<std::string> respond_to_line(const Line& line, connection::McpConnection& connection,
                                                         const protocol::Services& services);

// Serves the connection: reads lines from `reader` and writes each response and a newline through
// `write`, one message at a time, until input ends or the reader gives read_stopped() (success;
// lines read but not yet handled are dropped) or a read or write fails (that error; the message
// being answered is lost). Borrows everything for the duration of the call.
[[nodiscard]] std::expected<void, StdioError> serve(LineReader& reader, const WriteFn& write,
                                                    connection::McpConnection& connection,
                                                    const protocol::Services& services);

}  // namespace mcp::stdio
