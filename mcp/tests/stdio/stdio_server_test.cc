/*
 * Exercises the stdio layer: parse_message's acceptance rules, serve's read, answer and write loop
 * over a LineReader and a WriteFn, respond_to_line's response size cap and UTF-8 repair, and how
 * read, write and stop events end the loop. StdioLoopTest feeds a string through an in-memory read
 * callback in slices of at most `step` bytes and gathers every write into output_, so tests can
 * vary read sizes and line limits and compare the whole output. The stop test uses real pipes so
 * fd_reader and stop_when_readable work on actual descriptors.
 */
#include "mcp/stdio/stdio_server.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcp/stdio/message_parser.h"
#include "mcp/testing/fake_services.h"

namespace mcp::stdio {
namespace {

using connection::ConnectionState;

// Written for any line that is not exactly one JSON value; the id is null because none could be
// read.
constexpr const char* kParseError = R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";
constexpr const char* kTooLarge =
    R"({"error":{"code":-32600,"message":"Message too large"},"id":null,"jsonrpc":"2.0"})";

// Input handed out in reads of at most `step` bytes; output collected whole.
class StdioLoopTest : public ::testing::Test {
 protected:
  // Each call resets input_ and offset_, so a test can build several readers in turn; reads_ keeps
  // counting across them. Once the input is used up the callback returns 0, which ends the input.
  LineReader reader_over(std::string input, std::size_t max_line = kMaxMessageBytes, std::size_t step = 8192) {
    input_ = std::move(input);
    offset_ = 0;
    return LineReader(
        [this, step](std::span<char> buffer) -> std::expected<std::size_t, std::error_code> {
          ++reads_;
          // The smallest of buffer room, bytes left and step: with step 5, 12 bytes left and a
          // 64-byte buffer, 5 bytes are handed out.
          const std::size_t n = std::min({buffer.size(), input_.size() - offset_, step});
          std::memcpy(buffer.data(), input_.data() + offset_, n);
          offset_ += n;
          return n;
        },
        max_line);
  }
  // Always reports the whole span as written, so serve never has to retry.
  WriteFn collector() {
    return [this](std::span<const char> bytes) -> std::expected<std::size_t, std::error_code> {
      output_.append(bytes.data(), bytes.size());
      return bytes.size();
    };
  }
  // Serves to the end of input with the default 8192-byte read step.
  std::expected<void, StdioError> run(std::string input, std::size_t max_line = kMaxMessageBytes) {
    auto reader = reader_over(std::move(input), max_line);
    return serve(reader, collector(), connection_, services_);
  }
  std::string ping(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})"; }
  std::string pong(int id) { return R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{}})"; }

  std::string input_;
  std::size_t offset_ = 0;
  int reads_ = 0;
  std::string output_;
  connection::McpConnection connection_ = testing::connection_in(ConnectionState::New);
  protocol::Services services_ = testing::fake_services();
};

TEST(MessageParser, AcceptsOneValueAndRefusesTheRest) {
  struct Case {
    const char* name;
    std::string line;
    bool accepted;
  };
  // Depth counts arrays and objects alike; 128 levels is the deepest accepted.
  const std::string deep_ok = std::string(128, '[') + std::string(128, ']');
  const std::string too_deep = std::string(129, '[') + std::string(129, ']');
  // Only one JSON value with optional surrounding white space and a trailing newline (CRLF
  // allowed) passes; blank lines, a byte-order mark, a second value, comments, trailing commas,
  // invalid UTF-8, lone surrogate escapes, numbers beyond double range and NUL bytes are all
  // refused.
  const Case cases[] = {
      {"object", "{\"a\":1}\n", true},
      {"surrounding white space", " \t{\"a\":[]}\r\n", true},
      {"nesting 128", deep_ok, true},
      {"nesting 129", too_deep, false},
      {"deep objects", std::string(200, '{'), false},
      {"empty", "\n", false},
      {"spaces", "   \n", false},
      {"byte-order mark", "\xEF\xBB\xBF{}\n", false},
      {"two values", "{} {}\n", false},
      {"two lines", "1\n2\n", false},
      {"invalid UTF-8 in a string", "{\"a\":\"\xC3\x28\"}\n", false},
      {"lone surrogate escape", "\"\\ud800\"\n", false},
      {"number too large", "1e400\n", false},
      {"negative number too large", "[-1e999]\n", false},
      {"comment", "{} // x\n", false},
      {"trailing comma", "[1,]\n", false},
      {"nul byte after a value", std::string("{}\0x", 4), false},
      {"nul byte in a string", std::string("\"a\0\"", 4), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_message(c.line).has_value(), c.accepted);
  }
  // An integer past the unsigned 64-bit range is kept as a double rather than refused.
  EXPECT_EQ(parse_message("18446744073709551616")->dump(), "1.8446744073709552e+19");
}

TEST_F(StdioLoopTest, AnswersEachLineInOrder) {
  // The empty line, the blank line and "[] []" each get one parse error, the notification gets
  // nothing, CRLF is accepted, and the last line is served although no newline ends it.
  ASSERT_TRUE(run(ping(1) + "\n\n   \n" + R"({"jsonrpc":"2.0","method":"ping"})" + "\n[] []\n" + ping(2) + "\r\n" +
                  ping(3)));
  EXPECT_EQ(output_, pong(1) + "\n" + kParseError + "\n" + kParseError + "\n" + kParseError + "\n" + pong(2) + "\n" +
                         pong(3) + "\n");
}

// A single read returning 0 ends the loop with success and no output.
TEST_F(StdioLoopTest, EndedInputWritesNothing) {
  ASSERT_TRUE(run(""));
  EXPECT_EQ(output_, "");
  EXPECT_EQ(reads_, 1);
}

TEST_F(StdioLoopTest, TooLongLineIsAnsweredOnceAndTheNextIsServed) {
  const std::string notification = R"({"jsonrpc":"2.0","method":"ping","params":{"pad":")";
  const std::string long_line = notification + std::string(100, 'x') + "\"}}";
  // With a 64-byte limit the padded notification is too long; it is answered with kTooLarge
  // although a notification gets no reply, then skipped through its newline so ping(1) is served,
  // and the final overlong line without a newline is answered too.
  ASSERT_TRUE(run(long_line + "\n" + ping(1) + "\n" + long_line, 64));
  EXPECT_EQ(output_, std::string(kTooLarge) + "\n" + pong(1) + "\n" + kTooLarge + "\n");
}

TEST_F(StdioLoopTest, LineLimitCountsTheNewline) {
  // A ping padded with spaces to exactly the limit, newline included, is parsed; one byte more is not.
  const std::string request = ping(1);
  // ping(1) is 40 bytes, so length - 41 spaces plus the newline make the line exactly length
  // bytes.
  for (const std::size_t length : {kMaxMessageBytes, kMaxMessageBytes + 1}) {
    SCOPED_TRACE(length);
    output_.clear();
    // Each round starts from a New connection and empty output.
    connection_.state = ConnectionState::New;
    ASSERT_TRUE(run(request + std::string(length - request.size() - 1, ' ') + "\n" + ping(2) + "\n"));
    EXPECT_EQ(output_, (length == kMaxMessageBytes ? pong(1) : std::string(kTooLarge)) + "\n" + pong(2) + "\n");
  }
}

TEST_F(StdioLoopTest, LinesCrossReadsOfAnySize) {
  const std::string input = ping(1) + "\n" + ping(22) + "\n" + ping(333) + "\n";
  // Steps of 1 and 2 split every line over many reads, while 64 takes more than one line per read,
  // so lines must also be cut from the middle of a read.
  for (const std::size_t step : {1, 2, 5, 64}) {
    SCOPED_TRACE(step);
    output_.clear();
    auto reader = reader_over(input, 64, step);
    ASSERT_TRUE(serve(reader, collector(), connection_, services_));
    EXPECT_EQ(output_, pong(1) + "\n" + pong(22) + "\n" + pong(333) + "\n");
  }
}

TEST_F(StdioLoopTest, ResponseLimitKeepsTheId) {
  // Set directly so tools/call is allowed without a handshake.
  connection_.state = ConnectionState::Initialized;
  // The fake tool echoes its arguments, so the padding sets the response length exactly.
  const auto call = [&](std::size_t pad) {
    return R"({"jsonrpc":"2.0","id":"r","method":"tools/call","params":{"name":"orbelanth_query","arguments":{"p":")" +
           std::string(pad, 'x') + "\"}}}";
  };
  // The zero-pad response gives the base length; each pad byte adds one response byte, so the
  // difference yields a response of exactly kMaxMessageBytes, counted without a trailing newline.
  const std::string empty_response = *respond_to_line(Line{.bytes = call(0)}, connection_, services_);
  const std::size_t pad = kMaxMessageBytes - empty_response.size();
  const auto exact = respond_to_line(Line{.bytes = call(pad)}, connection_, services_);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->size(), kMaxMessageBytes);
  // One byte more turns the result into -32603 while keeping the request's string id.
  EXPECT_EQ(*respond_to_line(Line{.bytes = call(pad + 1)}, connection_, services_),
            R"({"error":{"code":-32603,"message":"Response too large"},"id":"r","jsonrpc":"2.0"})");
}

TEST_F(StdioLoopTest, InvalidUtf8FromAToolIsReplacedNotThrown) {
  connection_.state = ConnectionState::Initialized;
  // Returns a string holding the byte 0xFF, which is not valid UTF-8.
  services_.run_tool = [](std::string_view, connection::McpConnection&, const nlohmann::json&) -> tools::ToolOutcome {
    return nlohmann::json{{"text", std::string("a\xFF")}};
  };
  // The bad byte comes out as the replacement character inside the text content instead of making
  // the dump throw.
  EXPECT_EQ(*respond_to_line(
                Line{.bytes = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"orbelanth_query"}})"},
                connection_, services_),
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"{\\\"text\\\":\\\"a\xEF\xBF\xBD\\\"}\","
            "\"type\":\"text\"}],\"isError\":false}}");
}

TEST_F(StdioLoopTest, ReadAndWriteFailuresStopTheLoop) {
  // A read error ends serve at once with StdioErrc::Read.
  LineReader failing([](std::span<char>) -> std::expected<std::size_t, std::error_code> {
    return std::unexpected(std::error_code(EIO, std::generic_category()));
  });
  const auto read = serve(failing, collector(), connection_, services_);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().code, StdioErrc::Read);

  // Counts calls to show the loop stops after the first failed write, so ping(2) is never
  // answered.
  int writes = 0;
  const WriteFn broken = [&](std::span<const char>) -> std::expected<std::size_t, std::error_code> {
    ++writes;
    return std::unexpected(std::error_code(EPIPE, std::generic_category()));
  };
  auto reader = reader_over(ping(1) + "\n" + ping(2) + "\n");
  const auto written = serve(reader, broken, connection_, services_);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().code, StdioErrc::Write);
  // debug_form shows the errno value with its kind and system message.
  EXPECT_EQ(debug_form(written.error()), R"(Os { code: 32, kind: BrokenPipe, message: "Broken pipe" })");
  EXPECT_EQ(writes, 1);

  // A write that accepts zero bytes ends the loop with WriteZero instead of being retried.
  const WriteFn zero = [](std::span<const char>) -> std::expected<std::size_t, std::error_code> { return 0; };
  auto again = reader_over(ping(1) + "\n");
  const auto stuck = serve(again, zero, connection_, services_);
  ASSERT_FALSE(stuck.has_value());
  EXPECT_EQ(stuck.error().code, StdioErrc::WriteZero);
}

// A stop lets the request in progress be answered, drops the lines read but not begun and ends the
// loop as the end of input does, although the input stays open.
TEST_F(StdioLoopTest, StopEndsTheLoopAfterTheRequestInProgress) {
  int input[2], stop[2];
  ASSERT_EQ(::pipe(input), 0);
  ASSERT_EQ(::pipe(stop), 0);
  // The third line is left unfinished and the input pipe stays open, so only the stop can end the
  // loop.
  const std::string sent = ping(1) + "\n" + ping(2) + "\n" + R"({"jsonrpc":"2.0","id":3,)";
  ASSERT_EQ(::write(input[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  // The WriteFn writes the stop byte while ping(1) is being answered, so ping(2), already read
  // into the reader's buffer, is dropped.
  LineReader reader(fd_reader(input[0], stop[0]));
  reader.stop_when_readable(stop[0]);
  const WriteFn stop_while_answering = [&](std::span<const char> bytes) -> std::expected<std::size_t, std::error_code> {
    if (::write(stop[1], "s", 1) != 1) return std::unexpected(std::error_code(errno, std::generic_category()));
    output_.append(bytes.data(), bytes.size());
    return bytes.size();
  };
  ASSERT_TRUE(serve(reader, stop_while_answering, connection_, services_));
  EXPECT_EQ(output_, pong(1) + "\n");

  // A reader that was stopped never reads again, even with input waiting; what the first read
  // took stays taken.
  const std::string more = ping(4) + "\n";
  ASSERT_EQ(::write(input[1], more.data(), more.size()), static_cast<ssize_t>(more.size()));
  std::vector<char> buffer(64);
  EXPECT_EQ(fd_reader(input[0], stop[0])(buffer).error(), read_stopped());
  // Without the stop descriptor the read gets exactly ping(4)'s bytes, so ping(2) and the partial
  // line taken by the first reader are gone from the pipe.
  EXPECT_EQ(fd_reader(input[0])(buffer).value(), more.size());
  for (const int fd : {input[0], input[1], stop[0], stop[1]}) ::close(fd);
}

TEST_F(StdioLoopTest, PartialWritesAreCompleted) {
  // Takes one byte per call, so serve must keep writing the rest until the whole line, newline
  // included, is out.
  const WriteFn trickle = [this](std::span<const char> bytes) -> std::expected<std::size_t, std::error_code> {
    output_.push_back(bytes[0]);
    return 1;
  };
  auto reader = reader_over(ping(1) + "\n");
  ASSERT_TRUE(serve(reader, trickle, connection_, services_));
  EXPECT_EQ(output_, pong(1) + "\n");
}

}  // namespace
}  // namespace mcp::stdio
