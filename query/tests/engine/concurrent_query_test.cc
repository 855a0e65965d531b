#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine_fixture.h"
#include "runtime/community/community_provider.h"

namespace query::engine {
namespace {

using testing::embedding_of;
using testing::link;
using testing::make_node;
using testing::put;

class ConcurrentQueryTest : public testing::EngineFixture {};

// Live queries read the graph one part at a time while commits land between their reads; pinned
// queries share one view. Every query must succeed and see a consistent pinned position.
TEST_F(ConcurrentQueryTest, QueriesRunWhileCommitsLand) {
  const std::string first = commit({put(make_node(1, "alpha", {{"tenant", "t"}}, embedding_of("alpha"))),
                                    put(make_node(2, "beta", {{"tenant", "t"}})), link(1, 2, "mentions")});
  std::atomic<bool> writing{true};
  std::atomic<int> failures{0};
  std::thread writer([&] {
    for (std::uint64_t i = 0; i < 40; ++i) {
      const std::uint64_t id = 10 + i;
      commit({put(make_node(id, "alpha " + std::to_string(i), {{"tenant", "t"}}, embedding_of("alpha"))),
              link(id, 1, "mentions"), link(1, id, "mentions")});
    }
    writing = false;
  });
  const auto reader = [&](bool pinned, language::SearchMode mode) {
    do {
      language::QueryRequest r = request("alpha", 5);
      r.search_mode = mode;
      if (pinned) r.snapshot_id = first;
      auto got = engine_->execute_audited(std::move(r), std::string("a"), std::string("t"), std::nullopt);
      if (!got) {
        ++failures;
        continue;
      }
      if (pinned) {
        for (const auto& n : got->evidence.nodes) {
          if (n.id > 2) ++failures;  // a node committed after the pinned position
        }
      }
    } while (writing);
  };
  std::vector<std::thread> readers;
  readers.emplace_back(reader, false, language::SearchMode::Local);
  readers.emplace_back(reader, true, language::SearchMode::Local);
  readers.emplace_back(reader, false, language::SearchMode::Drift);
  readers.emplace_back(reader, true, language::SearchMode::Global);
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// Live global queries of several threads share the retention answer of each position's view
// while another tenant commits nodes with a retention limit: none of them may turn tenant "t"'s
// summaries off.
TEST_F(ConcurrentQueryTest, LiveGlobalQueriesIgnoreAnotherTenantsRetentionWhileCommitsLand) {
  install_provider(std::make_shared<runtime::community::RuntimeCommunityProvider>());
  commit({put(make_node(1, "alpha", {{"tenant", "t"}}, embedding_of("alpha"))),
          put(make_node(2, "alpha beta", {{"tenant", "t"}}, embedding_of("beta"))), link(1, 2, "mentions")});
  std::atomic<bool> writing{true};
  std::atomic<int> failures{0};
  std::atomic<int> answered{0};
  std::thread writer([&] {
    for (std::uint64_t i = 0; i < 20; ++i) {
      commit({put(make_node(100 + i, "alpha kept", {{"tenant", "u"}, {"retention_until_unix", "99999999999"}},
                            embedding_of("alpha")))});
    }
    writing = false;
  });
  const auto reader = [&] {
    do {
      language::QueryRequest r = request("alpha", 5);
      r.search_mode = language::SearchMode::Global;
      auto got = engine_->execute_audited(std::move(r), std::string("a"), std::string("t"), std::nullopt);
      if (!got || std::ranges::count(got->explain.steps, std::string("community_map_reduce")) != 1) ++failures;
      ++answered;
    } while (writing);
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) readers.emplace_back(reader);
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(answered.load(), 3);
}

}  // namespace
}  // namespace query::engine
