// Seeded histories of puts, replacements and deletes through the repository, checked against the
// exact twin after every commit: a search for each held node's own vector, asking for more
// results than the store holds, finds every held node and nothing else. The vectors are random,
// copies of a small pool and near-copies of it (the pool plus a little noise, or so little that
// the single-precision cosine puts them at distance 0 from it), in 2 to 256 dimensions; the
// histories run long enough for the vector index to compact itself in the background more than
// once, and a restart in the middle of each must load the index file it wrote. After the last
// commit the compactions end. An index that overwrote a removed entry's place in its graph lost a
// node or more in some of these histories, and kept it lost across a restart; one that measured
// near-copies as ties left some without a way in, and a rebuild re-added them for ever.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/testing/sanitizer.h"
#include "graph/graph_builders.h"
#include "repo/repo_fixture.h"

namespace storage::repo {
namespace {

using namespace storage::repo::testing;
using Vector = std::vector<float>;

constexpr std::size_t kSteps = 500;
// Under a sanitizer, every tenth of each case's seeds.
constexpr std::uint32_t kSeedDivisor = core::testing::kUnderSanitizer ? 10 : 1;
constexpr std::size_t kPool = 12;
constexpr std::uint64_t kIds = 400;
// Past this many held nodes a delete step deletes up to 8 of them.
constexpr std::size_t kManyHeld = 150;

struct Case {
  std::size_t dims;
  std::uint32_t first_seed;
  std::uint32_t seeds;
};

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return std::to_string(info.param.dims) + "Dims_Seeds" + std::to_string(info.param.first_seed) + "To" +
         std::to_string(info.param.first_seed + info.param.seeds - 1);
}

// One seed's history: the vectors it draws and the commits it makes.
class History {
 public:
  History(std::uint32_t seed, std::size_t dims) : rng_(seed), dims_(dims) {
    for (std::size_t i = 0; i < kPool; ++i) pool_.push_back(normal_vector(1.0f));
  }

  // A quarter each: copies of a pool vector, random vectors, near-copies of a pool vector, and
  // near-copies so close that the single-precision cosine rounds their distance to it to 0.
  Vector draw() {
    const Vector& base = pool_[rng_() % kPool];
    const std::uint32_t roll = rng_() % 8;
    if (roll < 2) return base;
    if (roll < 4) return normal_vector(1.0f);
    const float noise = roll < 6 ? std::uniform_real_distribution<float>(0.05f, 0.1f)(rng_) : 1e-6f;
    Vector near = normal_vector(noise);
    for (std::size_t i = 0; i < dims_; ++i) near[i] += base[i];
    return near;
  }

  // The next commit, applied to `held` as the repository applies it.
  std::vector<GraphMutation> next(std::map<std::uint64_t, Vector>& held) {
    std::vector<GraphMutation> mutations;
    const auto put = [&](std::uint64_t id) {
      Vector v = draw();
      mutations.push_back(put_node(graph::testing::node(id, v)));
      held[id] = std::move(v);
    };
    // New or held, as it falls.
    const auto any_id = [&] { return 1 + rng_() % kIds; };
    const std::uint32_t kind = rng_() % 3;
    if (kind == 0 && !held.empty()) {
      const std::size_t count = held.size() > kManyHeld ? 1 + rng_() % 8 : 1;
      for (std::size_t i = 0; i < count && !held.empty(); ++i) {
        auto it = held.lower_bound(any_id());
        if (it == held.end()) it = held.begin();
        mutations.push_back(delete_node(it->first));
        held.erase(it);
      }
    } else if (kind == 1) {
      put(any_id());
    } else {
      const std::size_t count = 2 + rng_() % 7;
      std::vector<std::uint64_t> ids;
      while (ids.size() < count) {
        const std::uint64_t id = any_id();
        if (std::ranges::find(ids, id) == ids.end()) ids.push_back(id);
      }
      for (const std::uint64_t id : ids) put(id);
    }
    return mutations;
  }

  std::uint32_t roll(std::uint32_t n) { return rng_() % n; }

 private:
  Vector normal_vector(float sigma) {
    std::normal_distribution<float> normal(0.0f, sigma);
    Vector v(dims_);
    for (float& x : v) x = normal(rng_);
    return v;
  }

  std::mt19937 rng_;
  std::size_t dims_;
  std::vector<Vector> pool_;
};

class RepositoryVectorFuzz : public RepoFixture, public ::testing::WithParamInterface<Case> {
 protected:
  // The log syncs rarely: these histories test the index, and every commit's sync only costs time.
  RepositoryVectorFuzz() { wal_options_.sync_policy.rule = wal::SyncPolicy::EveryN{1'000'000}; }

  // Closes and opens the store again, which must load the index file the close wrote.
  void restart_loading_the_file(const std::string& where) {
    close();
    ::testing::internal::CaptureStderr();
    reopen();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("vector index loaded from its file"), std::string::npos) << where << ":\n" << log;
    EXPECT_FALSE(repo().index_building()) << where;
  }
};

// ORBELANTH_VECTOR_FUZZ_SEED_OFFSET moves every case's seeds by that much, for runs of other seeds
// by hand.
std::uint32_t seed_offset() {
  const char* offset = std::getenv("ORBELANTH_VECTOR_FUZZ_SEED_OFFSET");
  return offset != nullptr ? static_cast<std::uint32_t>(std::strtoul(offset, nullptr, 10)) : 0;
}

TEST_P(RepositoryVectorFuzz, EveryHeldNodeIsFoundAfterEveryCommit) {
  const Case c = GetParam();
  const std::uint32_t first = c.first_seed + seed_offset();
  for (std::uint32_t seed = first; seed < first + c.seeds; seed += kSeedDivisor) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(c.dims) + " dimensions");
    History history(seed, c.dims);
    std::map<std::uint64_t, Vector> held;
    const std::size_t restart_at = kSteps / 4 + history.roll(kSteps / 2);
    std::uint64_t compactions = 0;
    bool intact = true;
    for (std::size_t step = 0; step < kSteps && intact; ++step) {
      commit_ok(history.next(held));
      const std::string where = "step " + std::to_string(step);
      intact = finds_exactly(held, where);
      if (step == restart_at) {
        compactions += repo().index_compactions();
        restart_loading_the_file(where);
        intact = intact && finds_exactly(held, where + ", after the restart");
      }
    }
    // A compaction running at the last commit, and one more for the deletes it brought in, may
    // take over; then none runs (a rebuild that left its own index due would compact for ever, and
    // the wait would not end).
    const std::uint64_t at_last_commit = repo().index_compactions();
    repo().wait_for_index_build();
    EXPECT_LE(repo().index_compactions() - at_last_commit, 2u);
    compactions += repo().index_compactions();
    EXPECT_GT(compactions, 0u);
    if (intact) finds_exactly(held, "after the last compaction");
    close();
    std::filesystem::remove_all(data_dir());
  }
}

INSTANTIATE_TEST_SUITE_P(Histories, RepositoryVectorFuzz,
                         ::testing::Values(Case{2, 1, 30}, Case{2, 31, 30}, Case{4, 1, 30}, Case{4, 31, 30},
                                           Case{8, 1, 30}, Case{8, 31, 30}, Case{16, 1, 30}, Case{16, 31, 30},
                                           Case{256, 1, 10}, Case{256, 11, 10}),
                         case_name);

}  // namespace
}  // namespace storage::repo
