/*
 * Runs the stdio request loop. serve takes one line at a time from the LineReader, turns it into
 * reply text with respond_to_line, and writes that text followed by a newline. It stops when input
 * ends or the reader is told to stop, and returns an error when reading or writing fails. Lines
 * that need no reply, such as notifications, write nothing, and the connection's state carries
 * over from one line to the next.
 */
#include "mcp/stdio/stdio_server.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/io/posix.h"
#include "mcp/protocol/rpc_error.h"
#include "mcp/stdio/message_parser.h"
#include "mcp/tools/call_tool.h"

namespace mcp::stdio {

namespace {

using nlohmann::json;

std::expected<void, StdioError> write_all(const WriteFn& write, std::span<const char> bytes) {
  while (!bytes.empty()) {
    auto n = write(bytes);
    if (!n) return std::unexpected(StdioError{StdioErrc::Write, n.error()});
    // A write that reports 0 bytes is a failure rather than a retry, since retrying it could loop
    // forever.
    if (*n == 0) return std::unexpected(StdioError{StdioErrc::WriteZero, {}});
    bytes = bytes.subspan(*n);
  }
  return {};
}

}  // namespace

WriteFn fd_writer(int fd) {
  return [fd](std::span<const char> bytes) -> std::expected<std::size_t, std::error_code> {
    for (;;) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(core::io::last_error());
    }
  };
}

std::optional<std::string> respond_to_line(const Line& line, connection::McpConnection& connection,
                                           const protocol::Services& services) {
  std::optional<json> response;
  if (line.too_large) {
    // Oversized and unparsable lines are answered with a null id, since the request's id cannot be
    // read from them.
    response = protocol::error_response(nullptr, protocol::RpcErrc::MessageTooLarge);
  } else if (auto message = parse_message(line.bytes); !message) {
    response = protocol::error_response(nullptr, protocol::RpcErrc::ParseError);
  } else {
    response = protocol::handle_message(*message, connection, services);
    if (!response) return std::nullopt;
  }
  std::string text = tools::compact_json(*response);
  // A reply over kMaxMessageBytes is replaced by a ResponseTooLarge error that keeps the original
  // id, so the client can still match it to its request.
  if (text.size() > kMaxMessageBytes) {
    json id = nullptr;
    if (response->is_object()) {
      if (const auto given = response->find("id"); given != response->end()) id = *given;
    }
    text = tools::compact_json(protocol::error_response(std::move(id), protocol::RpcErrc::ResponseTooLarge));
  }
  return text;
}

std::expected<void, StdioError> serve(LineReader& reader, const WriteFn& write, connection::McpConnection& connection,
                                      const protocol::Services& services) {
  for (;;) {
    auto line = reader.next();
    if (!line) {
      // Told to stop: like the end of input, but lines read and not yet handled are dropped.
      if (line.error() == read_stopped()) return {};
      return std::unexpected(StdioError{StdioErrc::Read, line.error()});
    }
    if (!line->has_value()) return {};
    auto text = respond_to_line(**line, connection, services);
    // The request line is released before the reply is written, so the two are not held at once.
    line->reset();
    if (!text) continue;
    text->push_back('\n');
    if (auto written = write_all(write, *text); !written) return written;
  }
}

}  // namespace mcp::stdio
