// A query decides retention at one instant, its one reading of the wall clock. Here the engine's
// clock moves one second on at every reading, and the store holds a note kept without a retention
// beside many copies of it (the same text and vector, smaller node ids, so they win the tie) that
// expire at kExpiry. A query whose instant is the second before answers with the first copy, one
// at kExpiry or later with the kept note: never with nothing, in every search mode, with and
// without a tenant, and through the semantic cache, which drops the copy's answer at kExpiry.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine_fixture.h"

namespace query::engine {
namespace {

using language::SearchMode;
using testing::embedding_of;
using testing::make_node;
using testing::put;

constexpr std::string_view kNote = "the lighthouse keeper logs the tide at the north jetty";
constexpr std::uint64_t kExpiry = 4'000'000'000;
// More copies than any mode's search asks for (a global plan with top_k 10 asks for 20), so that
// a search made while they live finds no other node of the note.
constexpr std::uint64_t kCopies = 25;
constexpr std::uint64_t kFirstCopy = 1;
constexpr std::uint64_t kKept = 1000;

class QueryInstantTest : public testing::EngineFixture {
 protected:
  void SetUp() override {
    std::vector<storage::graph::GraphMutation> batch;
    for (std::uint64_t id = kFirstCopy; id < kFirstCopy + kCopies; ++id) {
      batch.push_back(put(make_node(id, std::string(kNote),
                                    {{"tenant", "t"}, {"retention_until_unix", std::to_string(kExpiry)}},
                                    embedding_of(kNote))));
    }
    batch.push_back(put(make_node(kKept, std::string(kNote), {{"tenant", "t"}}, embedding_of(kNote))));
    for (std::uint64_t i = 0; i < 10; ++i) {
      const std::string text = "harbour ledger entry " + std::to_string(i);
      batch.push_back(put(make_node(2000 + i, text, {{"tenant", "t"}}, embedding_of(text))));
    }
    commit(std::move(batch));
    install_wall_clock([this] {
      readings_.fetch_add(1);
      return next_second_.fetch_add(1);
    });
  }

  // The evidence node ids of one query of the note at top_k 1, and the clock readings it took.
  std::pair<std::vector<std::uint64_t>, int> ask(SearchMode mode, const std::optional<std::string>& tenant) {
    language::QueryRequest r = request(std::string(kNote), 1);
    r.search_mode = mode;
    const int before = readings_.load();
    auto got = engine_->execute(std::move(r), tenant, std::nullopt, std::chrono::steady_clock::now());
    EXPECT_TRUE(got.has_value()) << message(got.error());
    std::vector<std::uint64_t> ids;
    if (got) {
      for (const auto& node : got->evidence.nodes) ids.push_back(node.id);
    }
    return {ids, readings_.load() - before};
  }

  std::atomic<std::uint64_t> next_second_{0};
  std::atomic<int> readings_{0};
};

TEST_F(QueryInstantTest, AQueryAcrossTheExpirySecondAnswersWithALiveCopyInEveryMode) {
  struct Case {
    const char* name;
    SearchMode mode;
  };
  constexpr Case kModes[] = {{"local", SearchMode::Local},
                             {"global", SearchMode::Global},
                             {"drift", SearchMode::Drift},
                             {"auto", SearchMode::Auto}};
  // The instant of each query in turn, and what it answers with.
  const std::vector<std::pair<std::uint64_t, std::vector<std::uint64_t>>> kQueries = {
      {kExpiry - 1, {kFirstCopy}}, {kExpiry, {kKept}}, {kExpiry + 1, {kKept}}};
  for (const Case& c : kModes) {
    for (const std::optional<std::string>& tenant : {std::optional<std::string>(), std::optional<std::string>("t")}) {
      SCOPED_TRACE(std::string(c.name) + ", " + tenant.value_or("no tenant"));
      next_second_ = kExpiry - 1;
      for (const auto& [instant, want] : kQueries) {
        SCOPED_TRACE(instant);
        const auto [ids, readings] = ask(c.mode, tenant);
        EXPECT_EQ(ids, want);
        EXPECT_EQ(readings, 1);
      }
    }
  }
}

}  // namespace
}  // namespace query::engine
