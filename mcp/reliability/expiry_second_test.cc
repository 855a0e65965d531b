// A query that straddles the second at which the best copy of a note expires answers with a live
// copy of the note, never with nothing. Each round has a note of its own: kept once without a
// retention, and copied under new file names with a retention a couple of seconds ahead until a
// copy lands on a smaller node id than the kept note's, so that at top_k 1 the copy wins the tie of
// their identical vectors while it lives. The rounds' copies expire one second after another, and
// local queries of each round's note run back to back, a few in flight, from shortly before its
// expiry second to shortly after it: each answers with the copy or, once it has expired, with the
// kept note.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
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
using Clock = std::chrono::system_clock;

constexpr int kRounds = 4;
constexpr int kFill = 200;
// A kept note's id is at least this, so that each copy lands below it with a chance of one half.
constexpr std::uint64_t kKeptIdFloor = std::uint64_t{1} << 63;
constexpr int kMaxAttempts = 32;
// How far ahead the first round's copies expire, and how long before and after its second the
// queries of a round run.
constexpr std::uint64_t kRetentionAheadSeconds = 2;
constexpr auto kHalfWindow = std::chrono::milliseconds(300);
// Queries sent before their answers are read, so that the server runs one after another without
// waiting for the test.
constexpr int kInFlight = 16;

std::string fill_text(int i) {
  return "Warehouse tally " + std::to_string(i) + ": " + std::to_string(i % 89) + " sacks of barley stored in bay " +
         std::to_string(i % 17) + ".";
}

// The id of the first evidence node of a query's result, or nullopt for empty evidence; fails the
// calling test on a tool error.
std::optional<std::uint64_t> first_evidence(const json& result) {
  const ToolText text = tool_text(result);
  if (text.is_error) {
    ADD_FAILURE() << "query failed: " << text.text;
    return std::nullopt;
  }
  const json answer = json::parse(text.text);
  const json& nodes = answer["evidence"]["nodes"];
  if (nodes.empty()) return std::nullopt;
  return nodes[0]["id"].get<std::uint64_t>();
}

json local_query(const std::string& text) { return {{"query", text}, {"top_k", 1}, {"search_mode", "local"}}; }

std::string note_text(int round, int attempt) {
  return "Round " + std::to_string(round) + " note " + std::to_string(attempt) +
         ": the harbour master counts the moored boats at the east pier.";
}

struct Round {
  std::string text;
  std::uint64_t kept = 0;
  std::uint64_t copy = 0;  // the copy below the kept note's id
  std::uint64_t expires_at = 0;
};

class ExpirySecondTest : public ::testing::Test {
 protected:
  // A note whose only node has an id of at least kKeptIdFloor, ingested without a retention; the
  // notes tried before it stay as fill.
  void keep_note(Round& round, int index) {
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
      const std::string text = note_text(index, attempt);
      const std::vector<std::uint64_t> ids = ingest_content(*server_, text, json::object());
      ASSERT_EQ(ids.size(), 1u) << "a note is one chunk";
      if (ids.front() >= kKeptIdFloor) {
        round.text = text;
        round.kept = ids.front();
        return;
      }
    }
    FAIL() << "no note landed on a large enough id";
  }

  // Copies of the round's note expiring at its second, under new file names, until one lands below
  // the kept note's id.
  void copy_note(Round& round, int index) {
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
      const std::string name = "round-" + std::to_string(index) + "-copy-" + std::to_string(attempt) + ".txt";
      const std::vector<std::uint64_t> ids =
          ingest_file(*server_, name, round.text, retention_metadata(round.expires_at));
      ASSERT_EQ(ids.size(), 1u) << "a note is one chunk";
      if (ids.front() < round.kept) {
        round.copy = ids.front();
        return;
      }
    }
    FAIL() << "no copy landed below the kept note's id";
  }

  // Queries the round's note, kInFlight at a time, back to back through the window around its
  // expiry second; every answer holds the copy or the kept note. Returns the number of queries.
  int query_across_expiry(const Round& round) {
    const Clock::time_point second{std::chrono::seconds(round.expires_at)};
    const json query = {{"jsonrpc", "2.0"},
                        {"method", "tools/call"},
                        {"params", {{"name", "orbelanth_query"}, {"arguments", local_query(round.text)}}}};
    std::this_thread::sleep_until(second - kHalfWindow);
    int queries = 0;
    int empty = 0;
    while (Clock::now() < second + kHalfWindow) {
      for (int i = 0; i < kInFlight; ++i) {
        json request = query;
        request["id"] = server_->take_id();
        if (!server_->send(request)) {
          ADD_FAILURE() << "the server no longer reads";
          return queries;
        }
      }
      for (int i = 0; i < kInFlight; ++i) {
        const auto answer = server_->receive();
        if (!answer || !answer->contains("result")) {
          ADD_FAILURE() << "no answer to a query";
          return queries;
        }
        ++queries;
        const std::optional<std::uint64_t> id = first_evidence((*answer)["result"]);
        if (!id) {
          if (++empty == 1) ADD_FAILURE() << "empty evidence for a note with a live copy: " << answer->dump();
          continue;
        }
        EXPECT_TRUE(*id == round.copy || *id == round.kept) << answer->dump();
      }
    }
    EXPECT_EQ(empty, 0) << "of " << queries << " queries";
    return queries;
  }

  core::testing::TempDir scratch_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(ExpirySecondTest, QueriesAcrossTheExpirySecondNeverAnswerEmpty) {
  server_ = start_initialized(scratch_.path() / "data", {}, scratch_.path() / "server.log");
  ASSERT_TRUE(server_);
  std::vector<std::string> fill;
  for (int i = 0; i < kFill; ++i) fill.push_back(fill_text(i));
  ingest_pipelined(*server_, fill);
  ASSERT_FALSE(HasFatalFailure());

  std::vector<Round> rounds(kRounds);
  for (int r = 0; r < kRounds; ++r) {
    keep_note(rounds[r], r);
    ASSERT_FALSE(HasFatalFailure());
  }
  const std::uint64_t first_expiry = unix_now() + kRetentionAheadSeconds;
  for (int r = 0; r < kRounds; ++r) {
    rounds[r].expires_at = first_expiry + static_cast<std::uint64_t>(r);
    copy_note(rounds[r], r);
    ASSERT_FALSE(HasFatalFailure());
  }
  ASSERT_LT(Clock::now(), Clock::time_point{std::chrono::seconds(first_expiry)} - kHalfWindow)
      << "the copies took too long to ingest";

  for (int r = 0; r < kRounds; ++r) {
    SCOPED_TRACE("round " + std::to_string(r));
    const int queries = query_across_expiry(rounds[r]);
    RecordProperty("queries_round_" + std::to_string(r), queries);
    // Past the window the copy has expired, and the kept note answers.
    const auto result = server_->call_tool("orbelanth_query", local_query(rounds[r].text));
    ASSERT_TRUE(result);
    EXPECT_EQ(first_evidence(*result), rounds[r].kept);
  }
  stop_orderly(server_);
}

}  // namespace
}  // namespace mcp::reliability
