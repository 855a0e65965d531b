/*
 * Wraps the orbelanth_ingest tool calls the tests make, and the clock their retention metadata
 * counts. ingest_content and ingest_file build the tool arguments, call the server and pass its
 * answer to ingested_ids. ingested_ids turns a missing answer or a tool error into a test failure
 * and an empty id list. ingest_pipelined skips call_tool: it writes raw JSON-RPC tools/call
 * requests in batches and reads each batch's answers before sending the next.
 */
#include "ingest_calls.h"

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

namespace mcp::reliability {

namespace {

using nlohmann::json;

// Requests sent before their answers are read: enough to keep the server busy, few enough that
// the answers never fill the pipe while the test is still writing.
constexpr std::size_t kPipelined = 64;

}  // namespace

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The limit is sent as a decimal string, so 1700 becomes "1700" rather than a JSON number.
json retention_metadata(std::uint64_t until) { return {{"retention_until_unix", std::to_string(until)}}; }

std::vector<std::uint64_t> ingested_ids(const std::optional<json>& result) {
  if (!result) {
    ADD_FAILURE() << "no answer to an ingest";
    return {};
  }
  const ToolText text = tool_text(*result);
  if (text.is_error) {
    ADD_FAILURE() << "ingest failed: " << text.text;
    return {};
  }
  // Reached only for an answer that is not an error; its text is the ingest's JSON, and its
  // node_ids array becomes the result.
  return json::parse(text.text)["node_ids"].get<std::vector<std::uint64_t>>();
}

std::vector<std::uint64_t> ingest_content(ServerProcess& server, const std::string& text, const json& metadata) {
  return ingested_ids(server.call_tool("orbelanth_ingest", {{"content", text}, {"metadata", metadata}}));
}

std::vector<std::uint64_t> ingest_file(ServerProcess& server, const std::string& name, const std::string& text,
                                       const json& metadata) {
  // Each character becomes one int, so the file's content is sent as a JSON array of numbers
  // rather than as a string.
  const std::vector<int> bytes(text.begin(), text.end());
  return ingested_ids(server.call_tool(
      "orbelanth_ingest",
      {{"request",
        {{"File", {{"filename", name}, {"content", bytes}, {"mime_type", "text/plain"}, {"metadata", metadata}}}}}}));
}

void ingest_pipelined(ServerProcess& server, const std::vector<std::string>& texts) {
  // Works in batches of kPipelined: 3,000 texts make 46 full batches and a last one of 56.
  for (std::size_t first = 0; first < texts.size(); first += kPipelined) {
    const std::size_t last = std::min(texts.size(), first + kPipelined);
    for (std::size_t i = first; i < last; ++i) {
      ASSERT_TRUE(server.send({{"jsonrpc", "2.0"},
                               {"id", server.take_id()},
                               {"method", "tools/call"},
                               {"params", {{"name", "orbelanth_ingest"}, {"arguments", {{"content", texts[i]}}}}}}));
    }
    // Answers are read only after the whole batch is written, one per request sent; their ids are
    // not compared with the ids taken.
    for (std::size_t i = first; i < last; ++i) {
      const auto answer = server.receive();
      ASSERT_TRUE(answer);
      ASSERT_TRUE(answer->contains("result")) << answer->dump();
      // An ASSERT in this void function returns at the first bad answer, so the later answers of
      // the batch are never read.
      ASSERT_FALSE(ingested_ids((*answer)["result"]).empty());
    }
  }
}

}  // namespace mcp::reliability
