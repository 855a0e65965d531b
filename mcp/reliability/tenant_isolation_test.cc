// One data directory used in turn by two tenants: tenant A fills it, then tenant B calls every
// tool, prompt and resource the server offers, asking for A's texts, keys, session and snapshot,
// and no answer holds any of A's node ids, texts, names, keys or counts.
//
// One value is shared by design: a snapshot id names a position of the one graph log of the data
// directory, so the position B sees counts every commit, A's included. The test holds B to
// nothing tighter there than the ids' own contract (they never go backwards).
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/testing/temp_dir.h"
#include "data_dir_inspection.h"
#include "server_process.h"

namespace mcp::reliability {
namespace {

using nlohmann::json;

// Tenant A's data; every text here is one no answer to B may contain.
constexpr const char* kTenantA = "tenant-alpha";
constexpr const char* kTenantB = "tenant-beta";
constexpr const char* kSubject = "shared-agent";  // the same subject for both: only the tenant differs
const std::vector<std::string> kTextsA = {
    "The Zorvathian company acquired the Obsidian Ledger startup in Paris.",
    "The Obsidian Ledger names the Zorvathian organization as keeper of its rust archive.",
    "Quillomancer Hypatia Thornfield signed the Obsidian partnership for the company in Vienna.",
};
constexpr const char* kFileNameA = "alpha-private-ledger.txt";
constexpr const char* kFileTextA = "Thornfield merged the Zorvathian company with a startup in Vienna.";
constexpr const char* kMetadataA = "alpha-secret-source";
constexpr const char* kKeyA = "alpha-idempotency-key";
constexpr const char* kSessionId = "planning";  // both tenants use this session id
constexpr const char* kSessionTextA = "Alpha working note about the Zorvathian ledger.";
// Words of A's texts that appear in none of B's.
const std::vector<std::string> kWordsA = {"Zorvathian", "zorvathian", "Obsidian", "obsidian", "Quillomancer",
                                          "quillomancer", "Thornfield", "thornfield", "alpha", "Alpha"};

class TenantIsolationTest : public ::testing::Test {
 protected:
  std::filesystem::path data_dir() const { return scratch_.path() / "data"; }

  std::unique_ptr<ServerProcess> start(const char* tenant) {
    return std::make_unique<ServerProcess>(
        data_dir(), std::map<std::string, std::string>{{"ORBELANTH_MCP_TENANT", tenant}, {"ORBELANTH_MCP_SUBJECT", kSubject}},
        scratch_.path() / (std::string(tenant) + ".log"));
  }

  // Fails when `answer` (any response or tool text B received) holds anything of A's, apart from
  // the echo of B's own question, which the answer text repeats.
  void expect_nothing_of_a(const std::string& what, std::string answer, const std::string& echo = {}) {
    SCOPED_TRACE(what);
    if (!echo.empty()) {
      for (auto at = answer.find(echo); at != std::string::npos; at = answer.find(echo, at)) answer.erase(at, echo.size());
    }
    for (const auto& word : kWordsA) EXPECT_EQ(answer.find(word), std::string::npos) << word << " in " << answer;
    for (const std::string& text : {std::string(kTenantA), std::string(kFileNameA), std::string(kMetadataA),
                                   std::string(kKeyA), data_dir().string()}) {
      EXPECT_EQ(answer.find(text), std::string::npos) << text << " in " << answer;
    }
    for (const std::uint64_t id : ids_a_) {
      EXPECT_EQ(answer.find(std::to_string(id)), std::string::npos) << "node id " << id << " in " << answer;
    }
  }

  // A tool call of B: its text, checked for A's data.
  ToolText call_b(ServerProcess& b, const std::string& name, const json& arguments) {
    const auto result = b.call_tool(name, arguments);
    if (!result) return {};
    const ToolText text = tool_text(*result);
    expect_nothing_of_a(name + " " + arguments.dump(), text.text, arguments.value("query", ""));
    return text;
  }

  // A request of B: the whole response, checked for A's data.
  json request_b(ServerProcess& b, const std::string& method, const json& params) {
    const auto response = b.request(method, params);
    if (!response) {
      ADD_FAILURE() << method << ": no response";
      return json();
    }
    expect_nothing_of_a(method + " " + params.dump(), response->dump());
    return *response;
  }

  core::testing::TempDir scratch_;
  std::set<std::uint64_t> ids_a_;  // every node of A, extracted entities included
  std::string snapshot_a_;         // the snapshot id of A's last ingest
};

TEST_F(TenantIsolationTest, TenantBSeesNothingOfTenantA) {
  // Tenant A: documents, a file with metadata, a keyed ingest and a session.
  {
    auto a = start(kTenantA);
    ASSERT_TRUE(a->initialize());
    for (const auto& text : kTextsA) {
      const auto result = a->call_tool("orbelanth_ingest", {{"content", text}, {"metadata", {{"source", kMetadataA}}}});
      ASSERT_TRUE(result);
      ASSERT_FALSE(tool_text(*result).is_error) << tool_text(*result).text;
    }
    std::vector<int> bytes(kFileTextA, kFileTextA + std::string_view(kFileTextA).size());
    const auto file = a->call_tool(
        "orbelanth_ingest", {{"request",
                              {{"File", {{"filename", kFileNameA}, {"content", bytes}, {"mime_type", "text/plain"},
                                         {"metadata", {{"source", kMetadataA}}}}}}}});
    ASSERT_TRUE(file);
    ASSERT_FALSE(tool_text(*file).is_error) << tool_text(*file).text;
    const auto keyed = a->call_tool("orbelanth_ingest", {{"content", kTextsA[0] + " Again."}, {"idempotency_key", kKeyA}});
    ASSERT_TRUE(keyed);
    ASSERT_FALSE(tool_text(*keyed).is_error);
    snapshot_a_ = json::parse(tool_text(*keyed).text)["snapshot_id"];
    const auto session = a->call_tool("orbelanth_session_write", {{"session_id", kSessionId}, {"content", kSessionTextA}});
    ASSERT_TRUE(session);
    ASSERT_FALSE(tool_text(*session).is_error);
    // A's communities exist, so that B's empty answer below means something.
    ASSERT_TRUE(wait_for_no_pending_jobs(data_dir()));
    const auto communities = a->request("resources/read", {{"uri", "orbelanth://communities"}});
    ASSERT_TRUE(communities);
    EXPECT_FALSE(json::parse((*communities)["result"]["contents"][0]["text"].get<std::string>())["summaries"].empty())
        << communities->dump();
    EXPECT_EQ(a->finish(), 0) << a->diagnostics();
  }
  {
    auto store = open_store(data_dir());
    ASSERT_TRUE(store);
    auto view = store->view_at_snapshot(store->current_snapshot_id());
    ASSERT_TRUE(view);
    for (const auto& [id, node] : view->nodes()) {
      EXPECT_EQ(node.properties.at("tenant"), kTenantA) << node.text;
      ids_a_.insert(id);
    }
  }
  ASSERT_GE(ids_a_.size(), 5u);

  // Tenant B on the same directory.
  auto b = start(kTenantB);
  ASSERT_TRUE(b->initialize());
  request_b(*b, "tools/list", json::object());
  request_b(*b, "prompts/list", json::object());
  request_b(*b, "prompts/get", {{"name", "orbelanth_reasoning"}, {"arguments", {{"question", "What is in the ledger?"}}}});
  request_b(*b, "resources/list", json::object());
  request_b(*b, "resources/templates/list", json::object());

  // Nothing of A by query, in every mode, live, pinned at A's snapshot and back in time.
  std::vector<std::string> questions = kTextsA;
  questions.push_back(kFileTextA);
  questions.push_back("company startup acquired partnership");
  questions.push_back(kSessionTextA);
  for (const auto& question : questions) {
    for (const char* mode : {"auto", "local", "global", "drift"}) {
      const ToolText live = call_b(*b, "orbelanth_query", {{"query", question}, {"search_mode", mode}, {"top_k", 50}});
      ASSERT_FALSE(live.is_error) << live.text;
      const json response = json::parse(live.text);
      EXPECT_TRUE(response["evidence"]["nodes"].empty()) << live.text;
      EXPECT_TRUE(response["citations"].empty()) << live.text;
    }
    call_b(*b, "orbelanth_query", {{"query", question}, {"snapshot_id", snapshot_a_}});
    call_b(*b, "orbelanth_query", {{"query", question}, {"time_travel", "2999-01-01"}});
    call_b(*b, "orbelanth_query", {{"query", question}, {"session_id", kSessionId}});
  }

  // A's session id is not A's session for B; reading it finds nothing of A's.
  const ToolText unread = call_b(*b, "orbelanth_session_read", {{"session_id", kSessionId}});
  EXPECT_TRUE(unread.is_error);
  const json unread_resource = request_b(*b, "resources/read", {{"uri", std::string("orbelanth://sessions/") + kSessionId}});
  EXPECT_TRUE(unread_resource.contains("error"));
  const json communities = request_b(*b, "resources/read", {{"uri", "orbelanth://communities"}});
  ASSERT_TRUE(communities.contains("result")) << communities.dump();
  EXPECT_EQ(json::parse(communities["result"]["contents"][0]["text"].get<std::string>())["summaries"], json::array());

  // B's own writes under A's key, A's texts and A's session id make B's own data, never A's ids.
  const ToolText same_key = call_b(*b, "orbelanth_ingest", {{"content", "Beta organization entry about a partnership in Turin."}, {"idempotency_key", kKeyA}});
  ASSERT_FALSE(same_key.is_error) << same_key.text;
  const ToolText same_text = call_b(*b, "orbelanth_ingest", {{"content", "The Babbage company acquired a rust startup in Turin."}});
  ASSERT_FALSE(same_text.is_error) << same_text.text;
  EXPECT_GE(snapshot_lsn(json::parse(same_text.text)["snapshot_id"].get<std::string>()).value_or(0),
            snapshot_lsn(snapshot_a_).value_or(0));
  const ToolText session = call_b(*b, "orbelanth_session_write", {{"session_id", kSessionId}, {"content", "Beta note."}});
  ASSERT_FALSE(session.is_error) << session.text;
  const ToolText read = call_b(*b, "orbelanth_session_read", {{"session_id", kSessionId}});
  ASSERT_FALSE(read.is_error) << read.text;
  EXPECT_EQ(json::parse(read.text)["nodes"].size(), 1u) << read.text;
  request_b(*b, "resources/read", {{"uri", std::string("orbelanth://sessions/") + kSessionId}});

  // With B's data in place (its extraction done), queries and communities still show only B's.
  ASSERT_TRUE(wait_for_no_pending_jobs(data_dir()));
  for (const char* mode : {"local", "global", "drift"}) {
    const ToolText mine = call_b(*b, "orbelanth_query", {{"query", "company startup"}, {"search_mode", mode}});
    ASSERT_FALSE(mine.is_error) << mine.text;
    EXPECT_FALSE(json::parse(mine.text)["evidence"]["nodes"].empty()) << mine.text;
  }
  const json own = request_b(*b, "resources/read", {{"uri", "orbelanth://communities"}});
  ASSERT_TRUE(own.contains("result")) << own.dump();
  EXPECT_FALSE(json::parse(own["result"]["contents"][0]["text"].get<std::string>())["summaries"].empty()) << own.dump();
  EXPECT_EQ(b->finish(), 0) << b->diagnostics();

  // A's data is untouched by B: A still finds its keyed document under its key.
  auto a = start(kTenantA);
  ASSERT_TRUE(a->initialize());
  const auto again = a->call_tool("orbelanth_ingest", {{"content", kTextsA[0] + " Again."}, {"idempotency_key", kKeyA}});
  ASSERT_TRUE(again);
  // Named: a range-for over a member of a temporary reads the member after the temporary is gone.
  const json again_result = json::parse(tool_text(*again).text);
  for (const auto& id : again_result["node_ids"]) EXPECT_TRUE(ids_a_.contains(id.get<std::uint64_t>()));
  EXPECT_EQ(a->finish(), 0) << a->diagnostics();
}

}  // namespace
}  // namespace mcp::reliability
