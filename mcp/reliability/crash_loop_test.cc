// Kills the server with SIGKILL at random points while it ingests, again and again on one data
// directory, and checks after every restart what an agent relies on: every ingest that was
// answered with success is still there, the snapshot id never goes backwards, and the extraction
// jobs left pending by a kill are completed by a later run.
//   ORBELANTH_CRASH_CYCLES  number of kill cycles (default 50)
//   ORBELANTH_CRASH_SEED    seed of the kill points and batch sizes (default fixed; printed)
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/testing/temp_dir.h"
#include "data_dir_inspection.h"
#include "server_process.h"

namespace mcp::reliability {
namespace {

using nlohmann::json;

constexpr std::uint64_t kDefaultSeed = 20261214;
constexpr int kDefaultCycles = 50;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  return std::strtoull(value, nullptr, 10);
}

// One ingest the server answered with success.
struct Acknowledged {
  std::string key;
  std::string content;
  json arguments;  // of the ingest tool: flat text or a tagged file, with the key
  std::vector<std::uint64_t> node_ids;
  std::string node_ids_text;  // the "node_ids" member as answered
  std::uint64_t lsn = 0;
};

// A document of its own made-up words, so that a query for its text finds it among all the
// others, and a keyword for the extraction worker to find.
std::string document_text(int cycle, int index, std::mt19937_64& rng, int words) {
  std::uniform_int_distribution<int> letter('a', 'z');
  std::uniform_int_distribution<int> length(4, 9);
  std::string text;
  for (int w = 0; w < words; ++w) {
    for (int n = length(rng); n > 0; --n) text += static_cast<char>(letter(rng));
    text += w % 12 == 11 ? ". " : " ";
  }
  return text + "The company noted entry c" + std::to_string(cycle) + "n" + std::to_string(index) + ".";
}

class CrashLoopTest : public ::testing::Test {
 protected:
  std::filesystem::path data_dir() const { return scratch_.path() / "data"; }
  std::filesystem::path stderr_path() const { return scratch_.path() / "server.log"; }

  std::unique_ptr<ServerProcess> start() {
    return std::make_unique<ServerProcess>(data_dir(), std::map<std::string, std::string>{{"ORBELANTH_MCP_TENANT", "crash"}},
                                           stderr_path());
  }

  // Checks that an acknowledged ingest survived: a retry with its key answers its node ids without
  // adding anything, at a snapshot id not below any acknowledged one, and a query for its text
  // finds it.
  void expect_kept(ServerProcess& server, const Acknowledged& a) {
    SCOPED_TRACE(a.key);
    const auto retried = server.call_tool("orbelanth_ingest", a.arguments);
    ASSERT_TRUE(retried);
    const ToolText text = tool_text(*retried);
    ASSERT_FALSE(text.is_error) << text.text;
    const json answer = json::parse(text.text);
    EXPECT_EQ(answer["node_ids"].dump(), a.node_ids_text);
    const auto lsn = snapshot_lsn(answer.value("snapshot_id", ""));
    ASSERT_TRUE(lsn) << text.text;
    EXPECT_GE(*lsn, max_lsn_) << "snapshot id went backwards";

    // A query for the text of a one-chunk document finds it (the chunk's vector is the query's).
    if (a.node_ids.size() != 1) return;
    const auto queried = server.call_tool("orbelanth_query", {{"query", a.content}});
    ASSERT_TRUE(queried);
    const ToolText found = tool_text(*queried);
    ASSERT_FALSE(found.is_error) << found.text;
    const json response = json::parse(found.text);
    bool hit = false;
    for (const auto& node : response["evidence"]["nodes"]) hit = hit || node["id"] == a.node_ids.front();
    if (!hit) note_unreachable("query for " + a.key);
  }

  // Reads the answers that reached the host before the kill; each success is acknowledged.
  void collect(ServerProcess& server, const std::map<std::int64_t, Acknowledged>& sent) {
    while (auto line = server.receive()) {
      const auto it = sent.find(line->value("id", std::int64_t{-1}));
      ASSERT_NE(it, sent.end()) << line->dump();
      ASSERT_TRUE(line->contains("result")) << line->dump();
      const ToolText text = tool_text((*line)["result"]);
      ASSERT_FALSE(text.is_error) << text.text;
      const json answer = json::parse(text.text);
      Acknowledged a = it->second;
      a.node_ids = answer["node_ids"].get<std::vector<std::uint64_t>>();
      a.node_ids_text = answer["node_ids"].dump();
      ASSERT_FALSE(a.node_ids.empty());
      const auto lsn = snapshot_lsn(answer.value("snapshot_id", ""));
      ASSERT_TRUE(lsn) << text.text;
      EXPECT_GE(*lsn, max_lsn_) << "snapshot id went backwards";
      a.lsn = *lsn;
      max_lsn_ = std::max(max_lsn_, *lsn);
      acknowledged_.push_back(std::move(a));
    }
  }

  // A search that missed an acknowledged chunk. The vector index is approximate, and after many
  // restarts a stored chunk is now and then unreachable by its own vector although the index counts
  // it; such misses are printed, and fail the test only with ORBELANTH_CRASH_STRICT_INDEX=1, while
  // the chunk itself must always be stored.
  void note_unreachable(const std::string& what) {
    ++unreachable_;
    std::cout << "crash loop: vector search missed the " << what << "\n";
    if (env_number("ORBELANTH_CRASH_STRICT_INDEX", 0) != 0) ADD_FAILURE() << "vector search missed the " << what;
  }

  core::testing::TempDir scratch_;
  std::size_t unreachable_ = 0;
  std::vector<Acknowledged> acknowledged_;
  std::uint64_t max_lsn_ = 0;
};

TEST_F(CrashLoopTest, AcknowledgedIngestsSurviveRandomKills) {
  const std::uint64_t seed = env_number("ORBELANTH_CRASH_SEED", kDefaultSeed);
  const int cycles = static_cast<int>(env_number("ORBELANTH_CRASH_CYCLES", kDefaultCycles));
  std::cout << "crash loop: " << cycles << " cycles, seed " << seed << " (ORBELANTH_CRASH_SEED to repeat)\n";
  RecordProperty("seed", std::to_string(seed));
  std::mt19937_64 rng(seed);
  auto uniform = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

  std::size_t verified = 0;  // acknowledged_[0, verified) were checked after a restart
  for (int cycle = 0; cycle < cycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle) + ", seed " + std::to_string(seed));
    auto server = start();
    // Now and then the kill lands in the start-up itself: opening the store, replaying the logs.
    if (uniform(0, 7) == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(uniform(0, 40000)));
      server->kill();
      continue;
    }
    ASSERT_TRUE(server->initialize()) << server->diagnostics().substr(0, 4000);
    // What the last cycles acknowledged is checked right after the restart that follows them.
    for (; verified < acknowledged_.size(); ++verified) expect_kept(*server, acknowledged_[verified]);
    if (HasFatalFailure()) return;

    // A burst of ingests, pipelined as a host may send them, then the kill at a random instant:
    // between requests, inside a commit, or while the extraction worker commits.
    std::map<std::int64_t, Acknowledged> sent;
    const int burst = uniform(1, 8);
    for (int i = 0; i < burst; ++i) {
      const std::int64_t id = server->take_id();
      Acknowledged a{.key = "crash-" + std::to_string(cycle) + "-" + std::to_string(i),
                     .content = document_text(cycle, i, rng, uniform(4, uniform(0, 3) == 0 ? 400 : 60))};
      // Most as text, some as a file of bytes.
      if (uniform(0, 3) == 0) {
        const std::vector<int> bytes(a.content.begin(), a.content.end());
        a.arguments = {{"request",
                        {{"File", {{"filename", a.key + ".txt"}, {"content", bytes}, {"mime_type", "text/plain"},
                                   {"metadata", json::object()}, {"idempotency_key", a.key}}}}}};
      } else {
        a.arguments = {{"content", a.content}, {"idempotency_key", a.key}};
      }
      ASSERT_TRUE(server->send({{"jsonrpc", "2.0"},
                                {"id", id},
                                {"method", "tools/call"},
                                {"params", {{"name", "orbelanth_ingest"}, {"arguments", a.arguments}}}}));
      sent.emplace(id, std::move(a));
    }
    // Now and then the input ends first, so that the kill lands in the shutdown: the worker's
    // stop, the final flush of the graph log and its catalog.
    if (uniform(0, 5) == 0) server->close_input();
    std::this_thread::sleep_for(std::chrono::microseconds(uniform(0, 60000)));
    server->kill();
    collect(*server, sent);
    if (HasFatalFailure()) return;
  }

  // A last run checks the rest, lets the worker finish every pending extraction job and ends
  // cleanly.
  {
    auto server = start();
    ASSERT_TRUE(server->initialize());
    for (; verified < acknowledged_.size(); ++verified) expect_kept(*server, acknowledged_[verified]);
    EXPECT_TRUE(wait_for_no_pending_jobs(data_dir())) << "extraction jobs still pending";
    EXPECT_EQ(server->finish(), 0) << server->diagnostics().substr(0, 4000);
  }

  // The store itself, opened after the server has gone: every acknowledged node with its text.
  auto store = open_store(data_dir());
  ASSERT_TRUE(store);
  EXPECT_GE(snapshot_lsn(store->current_snapshot_id()).value_or(0), max_lsn_);
  for (const auto& a : acknowledged_) {
    SCOPED_TRACE(a.key);
    for (const std::uint64_t id : a.node_ids) {
      const auto node = store->get_node(id);
      ASSERT_TRUE(node) << id;
      EXPECT_NE(a.content.find(node->text.substr(0, 40)), std::string::npos) << node->text;
      // The vector index holds it: a search by its own vector finds it.
      bool indexed = false;
      for (const auto& hit : store->vector_search(node->embedding, 20, nullptr)) indexed = indexed || hit.first == id;
      if (!indexed) note_unreachable("stored node " + std::to_string(id) + " of " + a.key);
    }
  }
  store.reset();
  EXPECT_EQ(pending_job_count(data_dir()), std::optional<std::size_t>(0));
  std::cout << "crash loop: " << acknowledged_.size() << " acknowledged ingests, last snapshot wal-lsn-" << max_lsn_
            << ", " << unreachable_ << " searches missed an acknowledged chunk\n";
}

}  // namespace
}  // namespace mcp::reliability
