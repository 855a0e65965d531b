/*
 * Drives the protocol dispatcher one raw line at a time through stdio::respond_to_line, with a
 * connection that starts in the New state and fake services, and compares each whole response line
 * as text. The cases pin down the JSON-RPC envelope checks, the New, InitializeAnswered,
 * Initialized handshake, the tool-call argument checks, and the list, prompt and resource answers.
 * Comparison is byte for byte, so object keys must come out in sorted order as in the expected
 * strings, and an expected "" means no line is written. Each test gets a fresh New connection, so
 * tests that need an initialized one call handshake() first.
 */
#include "mcp/protocol/dispatcher.h"

#include <string>

#include <gtest/gtest.h>

#include "mcp/stdio/stdio_server.h"
#include "mcp/testing/fake_services.h"

namespace mcp::protocol {
namespace {

using connection::ConnectionState;

// The initialize request used by every handshake; its id 1 is why a repeated initialize is refused
// with id 1.
constexpr const char* kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
    R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
constexpr const char* kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
// The exact answer to kInitialize, keys in sorted order because the comparison is textual.
constexpr const char* kInitializeResult =
    R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"prompts":{},"resources":{},"tools":{}},)"
    R"("protocolVersion":"2024-11-05","serverInfo":{"name":"orbelanth-mcp","version":"0.3.0"}}})";

// Builds the expected error line with keys in the server's order; id is pasted in as raw JSON, so
// error("7", -32600, "X") gives {"error":{"code":-32600,"message":"X"},"id":7,"jsonrpc":"2.0"}, a
// string id must be passed with its quotes, and message is not escaped.
std::string error(const char* id, int code, const char* message) {
  return std::string(R"({"error":{"code":)") + std::to_string(code) + R"(,"message":")" + message + R"("},"id":)" + id +
         R"(,"jsonrpc":"2.0"})";
}

// One connection driven line by line, as the stdio loop drives it.
class DispatcherTest : public ::testing::Test {
 protected:
  // The response line to `line`, or "" when nothing is written.
  std::string send(const std::string& line) {
    // The newline is appended so the line looks as the reader delivers it; an empty optional, as
    // for notifications, becomes "" so tests can compare it against no output.
    return stdio::respond_to_line(stdio::Line{.bytes = line + "\n"}, connection_, services_).value_or("");
  }
  // Ends in Initialized: initialize is answered and the initialized notification gets no reply. A
  // failed ASSERT here only returns from handshake, so the calling test keeps running.
  void handshake() {
    ASSERT_EQ(send(kInitialize), kInitializeResult);
    ASSERT_EQ(send(kInitialized), "");
    ASSERT_EQ(connection_.state, ConnectionState::Initialized);
  }

  // Every test starts from New; EnvelopeFaults relies on none of its lines leaving that state.
  connection::McpConnection connection_ = testing::connection_in(ConnectionState::New);
  Services services_ = testing::fake_services();
};

TEST_F(DispatcherTest, EnvelopeFaults) {
  struct Case {
    const char* name;
    const char* line;
    std::string response;
  };
  // A non-object line or bad jsonrpc member gives -32600, echoing the id only when it is a number
  // or string (true or {} become null). Params present but not an object give -32602 before the
  // method or state is looked at. Before the handshake only ping is served, any id including -1.5
  // and null is echoed, and notifications with a valid envelope are never answered, even with null
  // params.
  const Case cases[] = {
      {"array", "[1]", error("null", -32600, "Invalid request")},
      {"number", "7", error("null", -32600, "Invalid request")},
      {"string", R"("ping")", error("null", -32600, "Invalid request")},
      {"no jsonrpc", R"({"id":3,"method":"ping"})", error("3", -32600, "Invalid request")},
      {"jsonrpc number", R"({"jsonrpc":2.0,"id":"a","method":"ping"})", error(R"("a")", -32600, "Invalid request")},
      {"jsonrpc 1.0", R"({"jsonrpc":"1.0","id":null,"method":"ping"})", error("null", -32600, "Invalid request")},
      {"method number", R"({"jsonrpc":"2.0","id":4,"method":1})", error("4", -32600, "Invalid request")},
      {"id true", R"({"jsonrpc":"2.0","id":true,"method":"ping"})", error("null", -32600, "Invalid request")},
      {"id object", R"({"jsonrpc":"2.0","id":{},"method":"ping"})", error("null", -32600, "Invalid request")},
      {"notification with bad envelope", R"({"jsonrpc":"2.1","method":"ping"})",
       error("null", -32600, "Invalid request")},
      {"params null on ping", R"({"jsonrpc":"2.0","id":5,"method":"ping","params":null})",
       error("5", -32602, "Invalid parameters")},
      {"params array, unknown method", R"({"jsonrpc":"2.0","id":6,"method":"x","params":[]})",
       error("6", -32602, "Invalid parameters")},
      {"unknown method before handshake", R"({"jsonrpc":"2.0","id":7,"method":"x"})",
       error("7", -32600, "Connection is not initialized")},
      {"tools/list before handshake", R"({"jsonrpc":"2.0","id":8,"method":"tools/list"})",
       error("8", -32600, "Connection is not initialized")},
      {"initialized with an id", R"({"jsonrpc":"2.0","id":9,"method":"notifications/initialized"})",
       error("9", -32600, "Connection is not initialized")},
      {"ping", R"({"jsonrpc":"2.0","id":-1.5,"method":"ping"})", R"({"id":-1.5,"jsonrpc":"2.0","result":{}})"},
      {"ping id null", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {"ping notification", R"({"jsonrpc":"2.0","method":"ping"})", ""},
      {"tools/call notification", R"({"jsonrpc":"2.0","method":"tools/call","params":null})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(send(c.line), c.response);
  }
  // Not even the answered pings move the connection out of New.
  EXPECT_EQ(connection_.state, ConnectionState::New);
}

TEST_F(DispatcherTest, HandshakeStates) {
  EXPECT_EQ(send(kInitialized), "");  // ignored before "initialize"
  EXPECT_EQ(connection_.state, ConnectionState::New);
  // Params that fail the initialize checks are answered with -32602 and leave the state at New, so
  // a later valid initialize is still accepted.
  EXPECT_EQ(send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"x",)"
                 R"("capabilities":{},"clientInfo":{"name":"t"}}})"),
            error("1", -32602, "Invalid initialization parameters"));
  EXPECT_EQ(connection_.state, ConnectionState::New);
  EXPECT_EQ(send(kInitialize), kInitializeResult);
  // Answering initialize only reaches InitializeAnswered; ordinary methods stay refused until the
  // client's initialized notification arrives.
  EXPECT_EQ(connection_.state, ConnectionState::InitializeAnswered);
  EXPECT_EQ(send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"),
            error("2", -32600, "Connection is not initialized"));
  // The already-initialized refusal wins over the empty params, so the state check comes before
  // params validation.
  EXPECT_EQ(send(R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{}})"),
            error("3", -32600, "Already initialized"));
  EXPECT_EQ(send(kInitialized), "");
  EXPECT_EQ(connection_.state, ConnectionState::Initialized);
  // The refusal keeps the repeated request's id 1.
  EXPECT_EQ(send(kInitialize), error("1", -32600, "Already initialized"));
  // Once Initialized, notifications/initialized sent as a request is just an unknown method, where
  // before the handshake it got the not-initialized error.
  EXPECT_EQ(send(R"({"jsonrpc":"2.0","id":4,"method":"notifications/initialized"})"),
            error("4", -32601, "Method not found"));
  // Method names match case-sensitively.
  EXPECT_EQ(send(R"({"jsonrpc":"2.0","id":5,"method":"Tools/list"})"), error("5", -32601, "Method not found"));
  EXPECT_EQ(connection_.state, ConnectionState::Initialized);
}

TEST_F(DispatcherTest, ToolCalls) {
  handshake();
  struct Case {
    const char* name;
    const char* params;
    std::string response;
  };
  // The name is checked first, then looked up (case-sensitively), then the arguments, so an
  // unknown name wins over null arguments. A missing arguments member is taken as {} and echoed by
  // the fake tool, while an explicit null is refused. A tool failure is a normal result with
  // isError true and the failure text as its content.
  const Case cases[] = {
      {"no name", R"({"arguments":{}})", error("1", -32602, "Tool name required")},
      {"name number", R"({"name":3})", error("1", -32602, "Tool name required")},
      {"unknown tool before bad arguments", R"({"name":"orbelanth_Query","arguments":null})",
       error("1", -32602, "Unknown tool")},
      {"arguments null", R"({"name":"orbelanth_query","arguments":null})", error("1", -32602, "Invalid tool arguments")},
      {"no arguments", R"({"name":"orbelanth_session_read"})",
       R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\"arguments\":{},\"tool\":\"orbelanth_session_read\"}",)"
       R"("type":"text"}],"isError":false}})"},
      {"tool failure", R"({"name":"orbelanth_ingest","arguments":{"fail":"Content required"}})",
       R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"Content required","type":"text"}],"isError":true}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case sends id 1, with c.params pasted in as the params member.
    EXPECT_EQ(send(std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)") + c.params + "}"),
              c.response);
  }
}

TEST_F(DispatcherTest, ListsAndPrompts) {
  handshake();
  // Checked by count only: four entries are expected.
  const auto tools = nlohmann::json::parse(send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
  EXPECT_EQ(tools["result"]["tools"].size(), 4u);
  // A cursor in params is accepted; the answer is still the whole list with no next cursor.
  EXPECT_EQ(send(R"({"jsonrpc":"2.0","id":2,"method":"prompts/list","params":{"cursor":"x"}})"),
            R"({"id":2,"jsonrpc":"2.0","result":{"prompts":[{"arguments":[{"name":"question","required":true}],)"
            R"("description":"Ground reasoning in GraphRAG evidence","name":"orbelanth_reasoning"}]}})");
  EXPECT_EQ(send(R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})"),
            R"({"id":3,"jsonrpc":"2.0","result":{"resources":[{"mimeType":"application/json",)"
            R"("name":"Tenant community summaries","uri":"orbelanth://communities"}]}})");
  EXPECT_EQ(send(R"({"jsonrpc":"2.0","id":4,"method":"resources/templates/list"})"),
            R"({"id":4,"jsonrpc":"2.0","result":{"resourceTemplates":[{"mimeType":"application/json",)"
            R"("name":"Owned session graph","uriTemplate":"orbelanth://sessions/{session_id}"}]}})");
  // The question is inserted verbatim, quote and newline included, and escaped again when written;
  // extra arguments such as "other" are ignored.
  EXPECT_EQ(send(R"({"jsonrpc":"2.0","id":5,"method":"prompts/get","params":{"name":"orbelanth_reasoning",)"
                 R"("arguments":{"question":"why \"x\"\n?","other":1}}})"),
            R"({"id":5,"jsonrpc":"2.0","result":{"description":"Evidence-backed reasoning","messages":[{"content":)"
            R"({"text":"Use orbelanth_query to investigate why \"x\"\n?. Cite returned evidence and provenance, )"
            R"(identify missing support, and use session working memory for intermediate reasoning.","type":"text"},)"
            R"("role":"user"}]}})");
  // Missing arguments, a missing or non-string question, and a wrong or missing prompt name all
  // get the same -32602 text.
  const char* bad_prompts[] = {
      R"({"name":"orbelanth_reasoning"})",
      R"({"name":"orbelanth_reasoning","arguments":{}})",
      R"({"name":"orbelanth_reasoning","arguments":{"question":1}})",
      R"({"name":"other","arguments":{"question":"q"}})",
      R"({"arguments":{"question":"q"}})",
  };
  for (const char* params : bad_prompts) {
    SCOPED_TRACE(params);
    EXPECT_EQ(send(std::string(R"({"jsonrpc":"2.0","id":6,"method":"prompts/get","params":)") + params + "}"),
              error("6", -32602, "Invalid prompt arguments"));
  }
  // The reply's only contents entry echoes the requested uri.
  EXPECT_EQ(send(R"({"jsonrpc":"2.0","id":7,"method":"resources/read","params":{"uri":"u"}})"),
            R"({"id":7,"jsonrpc":"2.0","result":{"contents":[{"uri":"u"}]}})");
}

}  // namespace
}  // namespace mcp::protocol
