// Compactions of the vector index through the repository end once their cause is gone: a history
// of near-copies settles with one compaction after its last commit, a store whose index is due at
// its start compacts without a commit, a compaction takes over what the live index holds whatever
// commits did during it, and a failed compaction leaves the store committing and compacting later.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "repo/repo_fixture.h"
#include "storage/testing/brute_force.h"

namespace storage::repo {
namespace {

using namespace storage::repo::testing;
using namespace std::chrono_literals;
using Vector = std::vector<float>;

constexpr std::size_t kDims = 32;
constexpr std::uint64_t kNodes = 3'000;

class RepositoryCompactionTest : public RepoFixture {
 public:
  // For the histories below.
  using RepoFixture::close;
  using RepoFixture::commit_ok;
  using RepoFixture::reopen;
  using RepoFixture::repo;

  // Opens the store with `hook` as its compaction hook.
  void open_with_hook(std::function<void(CompactionStep)> hook) {
    RepositoryOptions o = options();
    o.compaction_hook = std::move(hook);
    reopen_with(std::move(o));
  }

  // Nodes 1 to kNodes in batches of 500: half random, half near-copies of four vectors so close
  // that the single-precision cosine puts them at distance 0 from each other.
  void fill_with_near_copies() {
    std::vector<Vector> bases;
    for (int i = 0; i < 4; ++i) bases.push_back(storage::testing::random_vector(rng_, kDims));
    std::normal_distribution<float> noise(0.0f, 1e-6f);
    for (std::uint64_t first = 1; first <= kNodes; first += 500) {
      std::vector<GraphMutation> puts;
      for (std::uint64_t id = first; id < first + 500; ++id) {
        Vector v = storage::testing::random_vector(rng_, kDims);
        if (id % 2 == 0) {
          v = bases[id % 8 / 2];
          for (float& x : v) x += noise(rng_);
        }
        put(puts, id, std::move(v));
      }
      commit_ok(std::move(puts));
    }
  }

  void put(std::vector<GraphMutation>& batch, std::uint64_t id, Vector v) {
    batch.push_back(put_node(graph::testing::node(id, v)));
    if (held_.contains(id) || held_.empty() || held_.begin()->second.size() == v.size()) held_[id] = std::move(v);
  }

  // Deletes nodes `first` to `last` in one commit.
  void delete_range(std::uint64_t first, std::uint64_t last) {
    std::vector<GraphMutation> deletes;
    for (std::uint64_t id = first; id <= last; ++id) {
      deletes.push_back(delete_node(id));
      held_.erase(id);
    }
    commit_ok(std::move(deletes));
  }

  // Waits for the compactions to end; the count of those that took over since `at` must be
  // `expected`. A compaction that never ended would hold the wait for good.
  void settles_with(std::uint64_t at, std::uint64_t expected) {
    repo().wait_for_index_build();
    EXPECT_EQ(repo().index_compactions() - at, expected);
  }

  std::mt19937 rng_{7};
  // Released by a history's last step, for a compaction hook that waits for it.
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  // The vector the live index holds under each id: the test's exact twin.
  std::map<std::uint64_t, Vector> held_;
};

// Each case's history ends with a last step (a commit, or a restart); the index then settles with
// the given number of compactions after it, and a restart that loads the index file compacts no
// more.
struct Case {
  const char* name;
  std::function<void(RepositoryCompactionTest&)> history;
  std::function<void(RepositoryCompactionTest&)> last_step;
  std::uint64_t compactions_after_last_step;
  // Whether every held node is checked to be found: in the small history, whose answers must be
  // exact. (In the others, a graph rebuilt from thousands of vectors added side by side can leave
  // one without a way in now and then; the vector fuzz holds the index to its twin.)
  bool answers_checked = false;
};

// Deletes nodes 1 to 1,000 of the 3,000: a third of the index, which makes it due.
void delete_a_third(RepositoryCompactionTest& t) { t.delete_range(1, 1'000); }

// Throws the first time a compaction gathers, the first time one starts its task and the first
// time one builds.
struct FailOnce {
  bool gathered = false;
  bool started = false;
  bool built = false;
};

const Case kCases[] = {
    // A rebuild measured near-copies as ties, re-added them for ever and left its own index due:
    // the compactions never ended.
    {"NearCopiesSettleAfterOneCompaction", [](RepositoryCompactionTest& t) { t.fill_with_near_copies(); },
     delete_a_third, 1},
    // A compaction that fails is logged; the store commits on (the commit whose frame is applied
    // returns its success), and the next due commit compacts.
    {"AFailedCompactionLeavesTheStoreCommittingAndTheNextDueCommitCompacts",
     [](RepositoryCompactionTest& t) {
       auto fails = std::make_shared<FailOnce>();
       t.open_with_hook([fails](CompactionStep step) {
         bool& failed = step == CompactionStep::Gather  ? fails->gathered
                        : step == CompactionStep::Start ? fails->started
                                                        : fails->built;
         if (!std::exchange(failed, true)) throw std::runtime_error("out of memory");
       });
       t.fill_with_near_copies();
       delete_a_third(t);  // on the committing thread, its compaction fails as it gathers
       t.settles_with(0, 0);
       t.delete_range(1'001, 1'050);  // on the committing thread, this one fails as its task starts
       t.settles_with(0, 0);
       t.delete_range(1'051, 1'100);  // on its task, this one fails as it builds
       t.settles_with(0, 0);
       std::vector<GraphMutation> puts;
       t.put(puts, 1, storage::testing::random_vector(t.rng_, kDims));
       t.commit_ok(std::move(puts));
     },
     [](RepositoryCompactionTest& t) { t.delete_range(1'101, 1'110); }, 1},
    // The index file written while the index was due (its compaction failed) is loaded by the next
    // open, which compacts without waiting for a commit.
    {"AStartWhoseIndexIsDueCompactsWithoutACommit",
     [](RepositoryCompactionTest& t) {
       t.open_with_hook([](CompactionStep) { throw std::runtime_error("out of memory"); });
       t.fill_with_near_copies();
       delete_a_third(t);
       t.settles_with(0, 0);
       t.close();
     },
     [](RepositoryCompactionTest& t) { t.reopen(); }, 1},
    // During a compaction the live index is emptied and takes vectors of another length; an id
    // put again with the old length is left out by the live index, and by the one that takes over.
    {"ACompactionTakesOverWhatTheLiveIndexHolds",
     [](RepositoryCompactionTest& t) {
       t.open_with_hook([released = t.released_](CompactionStep step) {
         if (step == CompactionStep::Build) {
           EXPECT_EQ(released.wait_for(60s), std::future_status::ready);
         }
       });
       std::vector<GraphMutation> puts;
       for (std::uint64_t id = 1; id <= 400; ++id) t.put(puts, id, storage::testing::random_vector(t.rng_, kDims));
       t.commit_ok(std::move(puts));
       t.delete_range(101, 300);  // due: its compaction gathers nodes 1 to 100 and 301 to 400, and waits
       t.delete_range(1, 100);
       t.delete_range(301, 400);
     },
     [](RepositoryCompactionTest& t) {
       std::vector<GraphMutation> others;
       t.put(others, 1'000, storage::testing::random_vector(t.rng_, 5));
       t.put(others, 1, storage::testing::random_vector(t.rng_, kDims));  // not held: another length
       t.commit_ok(std::move(others));
       t.release_.set_value();
     },
     1, true},
};

class RepositoryCompactionCases : public RepositoryCompactionTest, public ::testing::WithParamInterface<Case> {};

TEST_P(RepositoryCompactionCases, CompactionsEndWithTheLiveIndexsAnswers) {
  const Case& c = GetParam();
  repo();
  c.history(*this);
  // Read before the last step, whose compaction may take over before it returns. A restart
  // counts from 0, as the history's compactions all failed.
  const std::uint64_t before_last_step = repo_ ? repo().index_compactions() : 0;
  c.last_step(*this);
  settles_with(before_last_step, c.compactions_after_last_step);
  if (c.answers_checked) finds_exactly(held_, "after the compactions");
  close();
  reopen();
  settles_with(0, 0);
  if (c.answers_checked) finds_exactly(held_, "after a restart");
}

INSTANTIATE_TEST_SUITE_P(Histories, RepositoryCompactionCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace storage::repo
