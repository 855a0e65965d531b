/*
 * Checks that line handling answers arbitrary bytes with well-formed JSON-RPC responses. The bytes
 * are tried both as a single line passed directly to respond_to_line, and through the stdio serve
 * loop. The loop uses a reader with 64-byte lines, fed at most 7 bytes per read. Both paths use
 * the fake services and are run in each of the three handshake states.
 */
#include "mcp/testing/line_fuzz_checks.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/stdio/line_reader.h"
#include "mcp/stdio/stdio_server.h"
#include "mcp/testing/fake_services.h"

namespace mcp::testing {

namespace {

using connection::ConnectionState;

// A response line: compact JSON of one object with "jsonrpc" "2.0", an "id" and exactly one of
// "result" and "error".
bool is_response(std::string_view text, std::size_t limit) {
  // A response must fit within the limit, contain no embedded newline, parse as an object, carry
  // "jsonrpc" equal to "2.0" and an "id", and hold exactly one of "result" and "error".
  if (text.size() > limit || text.find('\n') != std::string_view::npos) return false;
  const auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return false;
  if (value.value("jsonrpc", "") != "2.0" || !value.contains("id")) return false;
  return value.contains("result") != value.contains("error");
}

bool loop_holds(std::string_view input, ConnectionState state) {
  constexpr std::size_t kSmallLimit = 64;
  auto connection = connection_in(state);
  std::size_t offset = 0;
  stdio::LineReader reader(
      [&](std::span<char> buffer) -> std::expected<std::size_t, std::error_code> {
        // Short reads, so that lines cross buffer refills.
        const std::size_t n = std::min<std::size_t>({buffer.size(), input.size() - offset, 7});
        std::memcpy(buffer.data(), input.data() + offset, n);
        offset += n;
        return n;
      },
      kSmallLimit, 16);
  std::string output;
  const stdio::WriteFn write = [&](std::span<const char> bytes) -> std::expected<std::size_t, std::error_code> {
    output.append(bytes.data(), bytes.size());
    return bytes.size();
  };
  if (!stdio::serve(reader, write, connection, fake_services())) return false;
  // Counts input lines as newlines plus one for a trailing unterminated line. For example, "a\nb"
  // counts 2, "a\n" counts 1 and "" counts 0.
  const std::size_t lines = static_cast<std::size_t>(std::count(input.begin(), input.end(), '\n')) +
                            (input.empty() || input.back() == '\n' ? 0 : 1);
  std::size_t responses = 0;
  for (std::size_t begin = 0; begin < output.size();) {
    const std::size_t end = output.find('\n', begin);
    // Every response must end with a newline; trailing output without one fails the check.
    if (end == std::string::npos) return false;
    // A response that is too large for the small limit is still within the real one.
    if (!is_response(std::string_view(output).substr(begin, end - begin), stdio::kMaxMessageBytes)) return false;
    ++responses;
    begin = end + 1;
  }
  // Responses may be fewer than lines, since some lines get no response, but never more.
  return responses <= lines;
}

}  // namespace

bool line_handling_holds(std::span<const std::byte> bytes) {
  const std::string_view input(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  for (const auto state : {ConnectionState::New, ConnectionState::InitializeAnswered, ConnectionState::Initialized}) {
    auto connection = connection_in(state);
    // respond_to_line may return no text. Only a returned text is checked.
    const auto text = stdio::respond_to_line(stdio::Line{.bytes = std::string(input)}, connection, fake_services());
    if (text && !is_response(*text, stdio::kMaxMessageBytes)) return false;
    if (!loop_holds(input, state)) return false;
  }
  return true;
}

}  // namespace mcp::testing
