#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "repo/repo_fixture.h"
#include "storage/repo/graph_view.h"
#include "storage/repo/repository.h"
#include "storage/testing/brute_force.h"

namespace storage::repo {
namespace {

using namespace storage::graph::testing;
using namespace storage::repo::testing;
using index::hnsw::ScoredId;

constexpr std::size_t kDimensions = 16;
using Vectors = std::map<std::uint64_t, std::vector<float>>;

std::vector<float> random_vector(std::mt19937& rng) { return storage::testing::random_vector(rng, kDimensions); }

std::vector<ScoredId> brute_force(const Vectors& vectors, const std::vector<float>& query, std::size_t k) {
  std::vector<index::exact::IdVector> items;
  for (const auto& [id, v] : vectors) items.emplace_back(id, v);
  return storage::testing::brute_force_search(items, query, k);
}

// The same ids at every rank (ids within rounding of each other may swap) and the same scores.
void expect_exact(const std::vector<ScoredId>& got, const std::vector<ScoredId>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i].second, want[i].second, 1e-5f) << "rank " << i;
    if (got[i].first != want[i].first) {
      const auto it = std::ranges::find(want, got[i].first, &ScoredId::first);
      ASSERT_NE(it, want.end()) << "rank " << i << " holds id " << got[i].first;
      EXPECT_NEAR(it->second, want[i].second, 2e-5f);
    }
  }
}

// An approximate answer: as many hits, each one of the searched vectors with its true score, best
// first, and at least nine in ten of brute force's.
void expect_approximate(const std::vector<ScoredId>& got, const Vectors& vectors, const std::vector<float>& query,
                        std::size_t k) {
  const std::vector<ScoredId> want = brute_force(vectors, query, k);
  ASSERT_EQ(got.size(), want.size());
  std::map<std::uint64_t, float> scores;
  for (const auto& [id, score] : brute_force(vectors, query, vectors.size())) scores[id] = score;
  std::size_t found = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_TRUE(scores.contains(got[i].first)) << "rank " << i << " holds id " << got[i].first;
    EXPECT_NEAR(got[i].second, scores[got[i].first], 1e-5f);
    if (i > 0) {
      EXPECT_GE(got[i - 1].second, got[i].second);
    }
    if (std::ranges::find(want, got[i].first, &ScoredId::first) != want.end()) ++found;
  }
  EXPECT_GE(found * 10, want.size() * 9);
}

class ViewSearchTest : public RepoFixture {
 protected:
  // Commits `count` new nodes from `first` with random vectors, and returns what the graph holds.
  void put_random(std::uint64_t first, std::size_t count) {
    std::vector<GraphMutation> batch;
    for (std::uint64_t id = first; id < first + count; ++id) {
      held_[id] = random_vector(rng_);
      batch.push_back(put_node(node(id, held_[id])));
    }
    commit_ok(std::move(batch));
  }
  void put_one(std::uint64_t id) {
    held_[id] = random_vector(rng_);
    commit_ok({put_node(node(id, held_[id]))});
  }
  void delete_one(std::uint64_t id) {
    held_.erase(id);
    commit_ok({delete_node(id)});
  }

  void expect_view_exact(const GraphView& view, const Vectors& vectors) {
    std::mt19937 queries(7);
    for (int q = 0; q < 8; ++q) {
      SCOPED_TRACE(q);
      std::vector<float> query = random_vector(queries);
      if (q == 0) query = vectors.begin()->second;  // a stored vector finds itself first
      for (const std::size_t k : {1u, 10u, 1000u}) {
        expect_exact(view.search_with_session(query, k, nullptr), brute_force(vectors, query, k));
      }
    }
  }

  std::mt19937 rng_{11};
  Vectors held_;
};

// Views at the current position and at each earlier one find what brute force over the vectors of
// that position finds, also after later commits deleted and replaced some of them.
TEST_F(ViewSearchTest, ViewsAtEveryPositionRankAsBruteForce) {
  std::map<std::string, Vectors> positions;
  put_random(1, 300);
  positions[repo().current_snapshot_id()] = held_;
  put_random(301, 300);
  delete_one(5);
  put_one(7);
  positions[repo().current_snapshot_id()] = held_;
  delete_one(400);
  put_one(301);
  positions[repo().current_snapshot_id()] = held_;
  for (const auto& [id, vectors] : positions) {
    SCOPED_TRACE(id);
    auto view = repo().view_at_snapshot(id);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->vector_count(), vectors.size());
    expect_view_exact(*view, vectors);
  }
}

// A view taken at the live graph's position keeps answering as of that position after the live
// graph moves on: the nodes deleted, replaced and added since do not show, the old vectors do.
TEST_F(ViewSearchTest, LiveViewKeepsItsPositionWhenTheLiveGraphMovesOn) {
  put_random(1, 400);
  const Vectors then = held_;
  auto view = repo().view_at_snapshot(repo().current_snapshot_id());
  ASSERT_TRUE(view.has_value());
  expect_view_exact(*view, then);

  const std::vector<float> first = then.begin()->second;
  const std::uint64_t first_id = then.begin()->first;
  delete_one(first_id);
  put_one(2);
  put_random(1000, 50);
  ASSERT_NE(repo().search_with_session(first, 1, nullptr).at(0).first, first_id);
  expect_view_exact(*view, then);
}

// A view taken from the live graph shares its embeddings and counts what it adds; the same graph
// rebuilt from the log shares the live embeddings of the nodes whose vectors have not changed
// since, and holds and counts its own of the others.
TEST_F(ViewSearchTest, AViewCountsWhatItAddsToTheLiveGraph) {
  put_random(1, 400);
  const std::string id = repo().current_snapshot_id();
  auto live = repo().view_at_snapshot(id);
  put_random(1, 100);  // new vectors for a quarter of the nodes
  auto replayed = repo().view_at_snapshot(id);
  ASSERT_TRUE(live.has_value() && replayed.has_value());
  ASSERT_EQ(live->nodes(), replayed->nodes());
  std::size_t changed = 0;
  for (std::uint64_t node_id = 1; node_id <= 100; ++node_id) {
    changed += replayed->nodes().at(node_id).embedding.size() * sizeof(float) + 2 * sizeof(void*);
  }
  EXPECT_GT(live->memory_bytes(), 400u * 16u);
  const double added = static_cast<double>(replayed->memory_bytes()) - static_cast<double>(live->memory_bytes());
  EXPECT_NEAR(added, static_cast<double>(changed), 0.25 * static_cast<double>(changed));
}

// Tenants: the best k among a tenant's own nodes, from the live graph and from views at the
// current and at an earlier position, are brute force's over that tenant's vectors then; nodes that
// moved to another tenant or were deleted since count where they were. A one-node tenant beside a
// big one, a middle one, and a tenant without nodes.
TEST_F(ViewSearchTest, TenantSearchRanksAsBruteForceOverTheTenantsVectors) {
  std::map<std::uint64_t, std::string> tenant_of;
  const auto put_tenant = [&](std::uint64_t id, std::string tenant) {
    held_[id] = random_vector(rng_);
    tenant_of[id] = tenant;
    commit_ok({put_node(node(id, held_[id], "", {{"tenant", tenant}}))});
  };
  const auto vectors_of = [&](const std::string& tenant) {
    Vectors out;
    for (const auto& [id, v] : held_) {
      if (tenant_of[id] == tenant) out[id] = v;
    }
    return out;
  };
  std::vector<GraphMutation> batch;
  for (std::uint64_t id = 1; id <= 3000; ++id) {
    held_[id] = random_vector(rng_);
    tenant_of[id] = id <= 2700 ? "big" : "middle";
    batch.push_back(put_node(node(id, held_[id], "", {{"tenant", tenant_of[id]}})));
  }
  commit_ok(std::move(batch));
  put_tenant(5000, "one");
  const std::string earlier = repo().current_snapshot_id();
  const std::map<std::string, Vectors> then = {
      {"big", vectors_of("big")}, {"middle", vectors_of("middle")}, {"one", vectors_of("one")}};
  put_tenant(7, "one");  // moves from "big"
  delete_one(2800);
  tenant_of.erase(2800);
  const std::map<std::string, Vectors> now = {
      {"big", vectors_of("big")}, {"middle", vectors_of("middle")}, {"one", vectors_of("one")}};

  using Search = std::function<std::vector<ScoredId>(const std::vector<float>&, std::size_t, const std::string&)>;
  // The live index's answers are approximate (its predicate search for a large share of the
  // nodes); an earlier view's, and the live graph's for a small tenant, are exact.
  const auto check = [](const Search& search, const std::map<std::string, Vectors>& tenants, bool approximate) {
    std::mt19937 queries(5);
    for (int q = 0; q < 4; ++q) {
      const std::vector<float> query = random_vector(queries);
      for (const auto& [tenant, vectors] : tenants) {
        SCOPED_TRACE(tenant);
        for (const std::size_t k : {1u, 10u}) {
          if (approximate && tenant == "big") {
            expect_approximate(search(query, k, tenant), vectors, query, k);
          } else {
            expect_exact(search(query, k, tenant), brute_force(vectors, query, k));
          }
        }
      }
      EXPECT_TRUE(search(query, 10, "nobody").empty());
    }
  };
  {
    SCOPED_TRACE("live");
    check(
        [&](const auto& q, std::size_t k, const std::string& t) { return repo().scoped_search(q, k, {.tenant = t}); },
        now, true);
  }
  auto current = repo().view_at_snapshot(repo().current_snapshot_id());
  auto past = repo().view_at_snapshot(earlier);
  ASSERT_TRUE(current.has_value() && past.has_value());
  {
    SCOPED_TRACE("current view");
    check([&](const auto& q, std::size_t k,
              const std::string& t) { return current->scoped_search(q, k, {.tenant = t}); },
          now, true);
  }
  {
    SCOPED_TRACE("earlier view");
    check(
        [&](const auto& q, std::size_t k, const std::string& t) { return past->scoped_search(q, k, {.tenant = t}); },
        then, false);
  }
  put_tenant(6000, "one");
  {
    SCOPED_TRACE("current view after the live graph moved on");
    check([&](const auto& q, std::size_t k,
              const std::string& t) { return current->scoped_search(q, k, {.tenant = t}); },
          now, false);
  }
}

// Live searches: the best k among the nodes live at the second, as brute force ranks the live
// nodes' vectors, however the expired nodes lie: nearer the query than every live node, equal to
// the best live ones (copies of their vectors, which share the index's entries with them), or
// farther; none, one, k or many of them. So from the live graph, plain and under the tenant all
// nodes belong to, from a view at the current position (which searches the live index), and, once
// the live graph moved on, from that view and from one replayed at the same position. A search
// without the second sees the expired nodes. Live nodes whose limit is one second ahead count as
// live, expired ones whose limit is the second itself as expired. With many live nodes as well,
// the live index's predicate search answers approximately; the replayed view compares exactly.
TEST_F(ViewSearchTest, LiveSearchRanksAsBruteForceOverTheLiveNodes) {
  enum class Place { Nearer, Equal, Farther };
  struct Case {
    const char* name;
    Place place;
    std::size_t expired;
    std::size_t live;
  };
  constexpr std::size_t kK = 5;
  constexpr Case kCases[] = {
      {"none", Place::Nearer, 0, 30},        {"one nearer", Place::Nearer, 1, 30},
      {"k nearer", Place::Nearer, kK, 30},   {"many nearer", Place::Nearer, 400, 30},
      {"one equal", Place::Equal, 1, 30},    {"k equal", Place::Equal, kK, 30},
      {"many equal", Place::Equal, 400, 30}, {"one farther", Place::Farther, 1, 30},
      {"k farther", Place::Farther, kK, 30}, {"many farther", Place::Farther, 400, 30},
      {"many nearer among many live", Place::Nearer, 1500, 1500},
  };
  constexpr std::uint64_t kNow = 1'000'000;
  const auto limit = [](std::uint64_t second) {
    return core::model::StringMap{{"tenant", "t"}, {"retention_until_unix", std::to_string(second)}};
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    reopen_with(options_in(dir_.path() / c.name));
    std::mt19937 rng(static_cast<std::uint32_t>(c.expired * 7 + c.live));
    const std::vector<float> query = random_vector(rng);
    // Live nodes have even ids, expired ones odd ids, so that they interleave.
    Vectors live;
    std::vector<GraphMutation> batch;
    for (std::uint64_t i = 1; i <= c.live; ++i) {
      live[2 * i] = random_vector(rng);
      core::model::StringMap properties = i % 3 == 0 ? limit(kNow + 1) : core::model::StringMap{{"tenant", "t"}};
      batch.push_back(put_node(node(2 * i, live[2 * i], "", std::move(properties))));
    }
    const std::vector<ScoredId> best_live = brute_force(live, query, kK);
    Vectors all = live;
    for (std::uint64_t i = 0; i < c.expired; ++i) {
      std::vector<float> v;
      switch (c.place) {
        case Place::Nearer:
          v = query;
          v[i % kDimensions] += 0.001f * static_cast<float>(i + 1);
          break;
        case Place::Equal:
          v = live.at(best_live[i % best_live.size()].first);
          break;
        case Place::Farther:
          v = query;
          for (float& x : v) x = -x;
          v[i % kDimensions] += 0.001f * static_cast<float>(i + 1);
          break;
      }
      all[2 * i + 1] = v;
      batch.push_back(put_node(node(2 * i + 1, v, "", limit(i % 2 == 0 ? kNow : kNow - 100))));
    }
    commit_ok(std::move(batch));
    const std::string position = repo().current_snapshot_id();
    const bool approximate = c.live > 1000;

    using Search = std::function<std::vector<ScoredId>(std::size_t, const graph::SearchScope&)>;
    const auto check = [&](const Search& search, bool exact) {
      for (const graph::SearchScope& scope :
           {graph::SearchScope{.live_at = kNow}, graph::SearchScope{.tenant = "t", .live_at = kNow}}) {
        SCOPED_TRACE(scope.tenant ? "under the tenant" : "plain");
        for (const std::size_t k : {std::size_t{1}, kK, std::size_t{100}}) {
          if (exact) {
            expect_exact(search(k, scope), brute_force(live, query, k));
          } else {
            expect_approximate(search(k, scope), live, query, k);
          }
        }
      }
      if (c.expired > 0 && c.place == Place::Nearer) {
        const std::vector<ScoredId> unscoped = search(1, graph::SearchScope{});
        ASSERT_EQ(unscoped.size(), 1u);
        EXPECT_FALSE(live.contains(unscoped[0].first)) << "a search without the second sees the expired nodes";
      }
    };
    {
      SCOPED_TRACE("live");
      check([&](std::size_t k, const graph::SearchScope& s) { return repo().scoped_search(query, k, s); },
            !approximate);
    }
    auto current = repo().view_at_snapshot(position);
    ASSERT_TRUE(current.has_value());
    {
      SCOPED_TRACE("current view");
      check([&](std::size_t k, const graph::SearchScope& s) { return current->scoped_search(query, k, s); },
            !approximate);
    }
    put_one(2 * c.live + 2 * c.expired + 10);
    auto replayed = repo().view_at_snapshot(position);
    ASSERT_TRUE(replayed.has_value());
    {
      SCOPED_TRACE("current view after the live graph moved on");
      check([&](std::size_t k, const graph::SearchScope& s) { return current->scoped_search(query, k, s); }, true);
    }
    {
      SCOPED_TRACE("replayed view");
      check([&](std::size_t k, const graph::SearchScope& s) { return replayed->scoped_search(query, k, s); }, true);
    }
  }
}

}  // namespace
}  // namespace storage::repo
