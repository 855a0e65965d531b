// Expired nodes take no place among a live query's vector candidates. A note is ingested five times
// with a retention a couple of seconds ahead (once as content, four times as files of other names,
// so that the five chunks hold the note's text and vector bit for bit), a few near variants of it
// expire with them, and the note is ingested once more without a retention. Once the clock has
// passed the retention, a query of the note's text with top_k 1 answers with the kept copy in every
// search mode, plain and under a named tenant, after a restart, and with the index file removed,
// while the index is built again in the background and once the rebuilt one has taken over.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/testing/temp_dir.h"
#include "ingest_calls.h"
#include "server_process.h"

namespace mcp::reliability {
namespace {

using nlohmann::json;

constexpr const char* kNote = "The lighthouse keeper logs the tide at the north jetty every evening.";
// Texts close to the note, ingested with the same retention.
constexpr const char* kVariants[] = {
    "The lighthouse keeper logs the tide at the north jetty every morning.",
    "The lighthouse keeper logs the tide at the south jetty every evening.",
    "A lighthouse keeper logs the tide at the north jetty every evening.",
};
constexpr int kFileCopies = 4;
// How far ahead the expiring copies' retention lies.
constexpr std::uint64_t kRetentionAheadSeconds = 2;
constexpr auto kExpiryTimeout = std::chrono::seconds(10);
constexpr auto kIndexBuildTimeout = std::chrono::seconds(120);

class ExpiredCopiesTest : public ::testing::TestWithParam<std::optional<std::string>> {
 protected:
  std::filesystem::path data_dir() const { return scratch_.path() / "data"; }

  // The server, under the test's tenant when it names one, initialized; null (and a failure of
  // the test) when it does not answer.
  std::unique_ptr<ServerProcess> start() {
    std::map<std::string, std::string> env;
    if (GetParam()) env["ORBELANTH_MCP_TENANT"] = *GetParam();
    return start_initialized(data_dir(), env, scratch_.path() / ("start-" + std::to_string(++starts_) + ".log"));
  }

  // Ingests the expiring copies and variants, retained until `until`, and the kept copy.
  void ingest_copies(ServerProcess& server, std::uint64_t until) {
    const json expiring = retention_metadata(until);
    const auto note_chunk = [this](const std::vector<std::uint64_t>& ids) {
      ASSERT_EQ(ids.size(), 1u) << "the note is one chunk";
      expired_.insert(ids.front());
    };
    note_chunk(ingest_content(server, kNote, expiring));
    for (int i = 0; i < kFileCopies; ++i) {
      note_chunk(ingest_file(server, "copy-" + std::to_string(i) + ".txt", kNote, expiring));
    }
    for (const char* variant : kVariants) note_chunk(ingest_content(server, variant, expiring));
    ASSERT_EQ(expired_.size(), 1u + kFileCopies + std::size(kVariants));
    const std::vector<std::uint64_t> kept = ingest_file(server, "kept.txt", kNote, json::object());
    ASSERT_EQ(kept.size(), 1u);
    kept_ = kept.front();
  }

  // In every search mode, a query of the note's text with top_k 1 answers with the kept copy, and
  // no expired copy shows among the anchors.
  void expect_kept_copy_found(ServerProcess& server, const std::string& when) {
    for (const char* mode : {"local", "global", "drift", "auto"}) {
      SCOPED_TRACE(std::string(mode) + ", " + when);
      const auto result = server.call_tool("orbelanth_query", {{"query", kNote}, {"top_k", 1}, {"search_mode", mode}});
      ASSERT_TRUE(result);
      const ToolText text = tool_text(*result);
      ASSERT_FALSE(text.is_error) << text.text;
      const json answer = json::parse(text.text);
      const json& nodes = answer["evidence"]["nodes"];
      ASSERT_FALSE(nodes.empty()) << text.text;
      EXPECT_EQ(nodes[0]["id"].get<std::uint64_t>(), kept_) << text.text;
      for (const json& anchor : answer["explain"]["anchors"]) {
        EXPECT_FALSE(expired_.contains(anchor["node_id"].get<std::uint64_t>())) << text.text;
      }
    }
  }

  core::testing::TempDir scratch_;
  int starts_ = 0;
  std::set<std::uint64_t> expired_;
  std::uint64_t kept_ = 0;
};

TEST_P(ExpiredCopiesTest, TheKeptCopyIsFoundOnceTheOthersExpired) {
  auto server = start();
  ASSERT_TRUE(server);
  const std::uint64_t until = unix_now() + kRetentionAheadSeconds;
  ingest_copies(*server, until);
  ASSERT_FALSE(HasFatalFailure());

  // The copies expire once the clock's second reaches their retention.
  const auto deadline = std::chrono::steady_clock::now() + kExpiryTimeout;
  while (unix_now() < until && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GE(unix_now(), until);
  expect_kept_copy_found(*server, "live");

  stop_orderly(server);
  server = start();
  ASSERT_TRUE(server);
  expect_kept_copy_found(*server, "after a restart");

  stop_orderly(server);
  ASSERT_TRUE(std::filesystem::remove(data_dir() / "graph.hnsw"));
  server = start();
  ASSERT_TRUE(server);
  expect_kept_copy_found(*server, "index file removed, right after the start");
  ASSERT_TRUE(server->wait_for_diagnostic("vector index file written", kIndexBuildTimeout)) << server->diagnostics();
  EXPECT_NE(server->diagnostics().find("vector index built from the log"), std::string::npos);
  expect_kept_copy_found(*server, "through the index built from the log");
  stop_orderly(server);
}

INSTANTIATE_TEST_SUITE_P(Tenants, ExpiredCopiesTest,
                         ::testing::Values(std::nullopt, std::optional<std::string>("tenant-delta")),
                         [](const ::testing::TestParamInfo<std::optional<std::string>>& info) {
                           return info.param ? std::string("NamedTenant") : std::string("Plain");
                         });

}  // namespace
}  // namespace mcp::reliability
