#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "repo/repo_fixture.h"
#include "storage/repo/graph_view.h"
#include "storage/repo/repository.h"

namespace storage::repo {
namespace {

using namespace storage::graph::testing;
using namespace storage::repo::testing;
using index::hnsw::ScoredId;

constexpr std::size_t kDimensions = 16;
using Vectors = std::map<std::uint64_t, std::vector<float>>;

std::vector<float> random_vector(std::mt19937& rng) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(kDimensions);
  for (float& x : v) x = normal(rng);
  return v;
}

// Brute force over the vectors a graph held: cosine in double precision, best first, ties by id.
std::vector<ScoredId> brute_force(const Vectors& vectors, const std::vector<float>& query, std::size_t k) {
  std::vector<std::pair<double, std::uint64_t>> all;
  for (const auto& [id, v] : vectors) {
    double dot = 0, qq = 0, vv = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
      dot += double(query[i]) * v[i];
      qq += double(query[i]) * query[i];
      vv += double(v[i]) * v[i];
    }
    all.emplace_back(1.0 - dot / std::sqrt(qq * vv), id);
  }
  std::ranges::sort(all);
  std::vector<ScoredId> out;
  for (std::size_t i = 0; i < std::min(k, all.size()); ++i) out.emplace_back(all[i].second, float(1.0 - all[i].first));
  return out;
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



}  // namespace
}  // namespace storage::repo
