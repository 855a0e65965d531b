// A live query's vector candidates are the best k among the live nodes, as if the expired ones
// were absent, however the expired nodes lie against the query and however many there are; a query
// pinned to a snapshot id or a time-travel instant, which applies no retention clock, still sees
// them, and a live round may still reach one by expansion and exclude it.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine_fixture.h"
#include "storage/testing/brute_force.h"

namespace query::engine::execution {
namespace {

using storage::index::hnsw::ScoredId;
using testing::embedding_of;
using testing::link;
using testing::make_node;
using testing::put;

constexpr std::string_view kQuery = "tide log at the north jetty";
constexpr std::uint64_t kTopK = 5;
constexpr std::size_t kLive = 20;
// Long past, and far ahead, of any clock these tests run under.
constexpr const char* kPast = "1";
constexpr const char* kAhead = "99999999999";

enum class Place { Nearer, Equal, Farther };

struct Case {
  const char* name;
  Place place;
  std::size_t expired;
};
constexpr Case kCases[] = {
    {"none", Place::Nearer, 0},           {"one nearer", Place::Nearer, 1},   {"k nearer", Place::Nearer, kTopK},
    {"many nearer", Place::Nearer, 300},  {"one equal", Place::Equal, 1},     {"k equal", Place::Equal, kTopK},
    {"many equal", Place::Equal, 300},    {"one farther", Place::Farther, 1}, {"k farther", Place::Farther, kTopK},
    {"many farther", Place::Farther, 300},
};

std::vector<std::uint64_t> ids_of(const std::vector<ScoredId>& scored) {
  std::vector<std::uint64_t> ids;
  for (const auto& [id, score] : scored) ids.push_back(id);
  return ids;
}

language::QueryRequest request() {
  language::QueryRequest r;
  r.query = std::string(kQuery);
  r.top_k = kTopK;
  return r;
}

planning::QueryPlan plan() {
  return planning::QueryPlan{.steps = {planning::kPlanSteps.begin(), planning::kPlanSteps.end()},
                             .top_k = kTopK,
                             .search_mode = language::SearchMode::Local,
                             .depth = 1};
}

// One store per case: kLive live nodes of tenant "t" with even ids (every third with a retention
// far ahead), and the case's expired nodes of the same tenant with odd ids, so that the two
// interleave. Each live node links to the first expired node.
class ExpiredCandidatesTest : public ::testing::Test {
 protected:
  void build(const Case& c) {
    auto opened = storage::repo::Repository::open(storage::repo::RepositoryOptions::create(
        dir_.path() / c.name / "graph.wal", dir_.path() / c.name / "snapshots"));
    ASSERT_TRUE(opened.has_value());
    repository_ = std::shared_ptr<storage::repo::Repository>(std::move(*opened));
    engine_ = std::make_shared<QueryEngine>(QueryEngine::create(repository_));

    std::mt19937 rng(static_cast<std::uint32_t>(c.expired * 3 + static_cast<std::size_t>(c.place)));
    const std::vector<float> query = embedding_of(kQuery);
    std::vector<storage::graph::GraphMutation> batch;
    live_.clear();
    expired_.clear();
    for (std::uint64_t i = 1; i <= kLive; ++i) {
      live_[2 * i] = storage::testing::random_vector(rng, testing::kDimension);
      batch.push_back(put(i % 3 == 0 ? make_node(2 * i, "live", {{"tenant", "t"}, {"retention_until_unix", kAhead}},
                                                 live_[2 * i])
                                     : make_node(2 * i, "live", {{"tenant", "t"}}, live_[2 * i])));
    }
    const std::vector<ScoredId> best_live = best_among(live_, kTopK);
    for (std::uint64_t i = 0; i < c.expired; ++i) {
      std::vector<float> v = query;
      switch (c.place) {
        case Place::Nearer:
          v[i % v.size()] += 0.001f * static_cast<float>(i + 1);
          break;
        case Place::Equal:
          v = live_.at(best_live[i % best_live.size()].first);
          break;
        case Place::Farther:
          for (float& x : v) x = -x;
          v[i % v.size()] += 0.001f * static_cast<float>(i + 1);
          break;
      }
      expired_[2 * i + 1] = v;
      batch.push_back(put(make_node(2 * i + 1, "expired", {{"tenant", "t"}, {"retention_until_unix", kPast}}, v)));
    }
    if (c.expired > 0) {
      for (const auto& [id, v] : live_) batch.push_back(link(id, 1, "mentions"));
    }
    ASSERT_TRUE(repository_->commit(batch, {}).has_value());
  }

  // The exact best k of `vectors` for the query: distance, then id.
  static std::vector<ScoredId> best_among(const std::map<std::uint64_t, std::vector<float>>& vectors, std::size_t k) {
    std::vector<storage::index::exact::IdVector> items;
    for (const auto& [id, v] : vectors) items.emplace_back(id, v);
    return storage::testing::brute_force_search(items, embedding_of(kQuery), k);
  }

  std::vector<ScoredId> candidates(const language::QueryRequest& r, const std::optional<std::string>& tenant,
                                   const storage::repo::GraphView* view = nullptr,
                                   const storage::session::Session* session = nullptr) const {
    return engine_->vector_candidates(r, plan(), testing::kModel, tenant, testing::now_for(r), view, session);
  }

  core::testing::TempDir dir_;
  std::shared_ptr<storage::repo::Repository> repository_;
  std::shared_ptr<QueryEngine> engine_;
  std::map<std::uint64_t, std::vector<float>> live_;
  std::map<std::uint64_t, std::vector<float>> expired_;
};

TEST_F(ExpiredCandidatesTest, LiveCandidatesAreTheExactBestKAmongTheLiveNodes) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    build(c);
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<std::uint64_t> want = ids_of(best_among(live_, kTopK));
    EXPECT_EQ(ids_of(candidates(request(), std::nullopt)), want);
    EXPECT_EQ(ids_of(candidates(request(), "t")), want);

    // A global plan asks for twice as many, still among the live nodes only.
    planning::QueryPlan global = plan();
    global.search_mode = language::SearchMode::Global;
    EXPECT_EQ(ids_of(engine_->vector_candidates(request(), global, testing::kModel, std::nullopt,
                                                testing::now_for(request()), nullptr, nullptr)),
              ids_of(best_among(live_, 2 * kTopK)));

    // The round: live anchors and evidence; an expired node reached by expansion is excluded as
    // expired.
    const language::QueryRequest live = request();
    auto round = engine_->retrieve(live, plan(), testing::kModel, std::nullopt, testing::now_for(live), nullptr, nullptr);
    ASSERT_TRUE(round.has_value());
    for (const auto& anchor : round->anchors) EXPECT_TRUE(live_.contains(anchor.node_id)) << anchor.node_id;
    for (const auto& node : round->nodes) EXPECT_TRUE(live_.contains(node.id)) << node.id;
    if (c.expired > 0) {
      EXPECT_NE(std::ranges::find(round->exclusions, language::Exclusion{1, "retention_expired"}),
                round->exclusions.end());
    }
  }
}

// Pinned to the current snapshot id, read from its view or from the live graph that holds it, or
// pinned to a time-travel instant, a query applies no retention clock: the candidates are the best
// k among all nodes, expired ones included.
TEST_F(ExpiredCandidatesTest, PinnedAndTimeTravelQueriesStillSeeExpiredNodes) {
  for (const Case& c : kCases) {
    if (c.expired == 0 || c.place != Place::Nearer) continue;
    SCOPED_TRACE(c.name);
    build(c);
    ASSERT_FALSE(HasFatalFailure());
    std::map<std::uint64_t, std::vector<float>> all = live_;
    all.insert(expired_.begin(), expired_.end());
    const std::vector<std::uint64_t> want = ids_of(best_among(all, kTopK));
    ASSERT_TRUE(expired_.contains(want.front()));

    const std::string current = repository_->current_snapshot_id();
    auto view = engine_->pin_snapshot(current);
    ASSERT_TRUE(view.has_value());
    language::QueryRequest pinned = request();
    pinned.snapshot_id = current;
    language::QueryRequest travelled = request();
    travelled.time_travel = "2999-01-01";
    for (const auto& tenant : {std::optional<std::string>(), std::optional<std::string>("t")}) {
      SCOPED_TRACE(tenant.value_or("no tenant"));
      EXPECT_EQ(ids_of(candidates(pinned, tenant, view->get())), want);
      EXPECT_EQ(ids_of(candidates(pinned, tenant)), want);
      EXPECT_EQ(ids_of(candidates(travelled, tenant, view->get())), want);
    }

    // The whole query, through the semantic cache, which keeps the two answers apart although
    // they read the same snapshot: a pinned answer's best evidence is an expired node, a live
    // one's evidence holds none.
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass == 0 ? "answered" : "from the cache");
      auto answered = engine_->execute(pinned, std::nullopt, std::nullopt, std::chrono::steady_clock::now());
      ASSERT_TRUE(answered.has_value());
      ASSERT_FALSE(answered->evidence.nodes.empty());
      EXPECT_TRUE(expired_.contains(answered->evidence.nodes.front().id));
      auto live = engine_->execute(request(), std::nullopt, std::nullopt, std::chrono::steady_clock::now());
      ASSERT_TRUE(live.has_value());
      ASSERT_FALSE(live->evidence.nodes.empty());
      for (const auto& node : live->evidence.nodes) EXPECT_TRUE(live_.contains(node.id)) << node.id;
    }
    EXPECT_EQ(engine_->metrics().snapshot().cache_hits, 2u);
  }
}

// A session's nodes take part as before, under the same filters: a live session node nearest the
// query comes first, an expired one takes no place, and an expired session copy of a live graph
// node hides that node, as the round would read the session's copy; a live copy without an
// embedding leaves the graph's hit where it was.
TEST_F(ExpiredCandidatesTest, SessionNodesPassTheSameFilters) {
  build(kCases[2]);  // k nearer
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<float> query = embedding_of(kQuery);
  const std::vector<ScoredId> best = best_among(live_, 2);
  const std::uint64_t hidden = best[0].first;
  storage::session::Session session;
  session.nodes[best[1].first] = make_node(best[1].first, "session copy without embedding", {{"tenant", "t"}});
  session.nodes[9000] = make_node(9000, "session live", {{"tenant", "t"}}, query);
  session.nodes[9001] = make_node(9001, "session expired", {{"tenant", "t"}, {"retention_until_unix", kPast}}, query);
  session.nodes[hidden] =
      make_node(hidden, "session copy", {{"tenant", "t"}, {"retention_until_unix", kPast}}, live_.at(hidden));
  std::map<std::uint64_t, std::vector<float>> live = live_;
  live.erase(hidden);
  std::vector<std::uint64_t> want = ids_of(best_among(live, kTopK - 1));
  want.insert(want.begin(), 9000);
  for (const auto& tenant : {std::optional<std::string>(), std::optional<std::string>("t")}) {
    SCOPED_TRACE(tenant.value_or("no tenant"));
    EXPECT_EQ(ids_of(candidates(request(), tenant, nullptr, &session)), want);
  }
  // Pinned, the session's nodes all take part.
  language::QueryRequest pinned = request();
  pinned.snapshot_id = repository_->current_snapshot_id();
  const std::vector<ScoredId> seen = candidates(pinned, std::nullopt, nullptr, &session);
  EXPECT_EQ(std::set<std::uint64_t>({seen.at(0).first, seen.at(1).first}), (std::set<std::uint64_t>{9000, 9001}));
}

}  // namespace
}  // namespace query::engine::execution
