// The vector index built in the background after an open without a usable index file: exact
// searches until it takes over, commits made meanwhile brought into it, its file written after it,
// a close that stops it, and a process killed during the build or during the file's write.
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "repo/repo_fixture.h"
#include "storage/index/exact/exact_search.h"
#include "storage/index/hnsw/hnsw_index.h"
#include "storage/index/hnsw/index_file.h"
#include "storage/repo/repository.h"
#include "storage/testing/brute_force.h"
#include "testing/temp_dir.h"

namespace storage::repo {
namespace {

namespace fs = std::filesystem;
using namespace storage::repo::testing;

constexpr std::size_t kDims = 64;
// Enough vectors that the build runs well past the open and a few commits.
constexpr std::uint64_t kNodes = 20'000;

std::vector<float> vector_for(std::uint64_t seed) {
  std::mt19937 rng(static_cast<std::uint32_t>(seed));
  return storage::testing::random_vector(rng, kDims);
}

class RepositoryIndexBuildTest : public RepoFixture {
 protected:
  fs::path index_file() const { return index::hnsw::index_file_path(wal_path()); }
  fs::path temp_file() const { return index::hnsw::index_file_temp_path(index_file()); }

  // Nodes 1 to kNodes, node i holding vector_for(i) and `properties(i)` (none without it),
  // committed in batches; the store is closed and its index file removed, so that the next open
  // builds.
  void fill_without_file(const std::function<core::model::StringMap(std::uint64_t)>& properties = {}) {
    for (std::uint64_t first = 1; first <= kNodes; first += 500) {
      std::vector<GraphMutation> puts;
      for (std::uint64_t id = first; id < first + 500; ++id) {
        core::model::StringMap held = properties ? properties(id) : core::model::StringMap{};
        puts.push_back(put_node(graph::testing::node(id, vector_for(id), "", std::move(held))));
        vectors_[id] = vector_for(id);
      }
      commit_ok(puts);
    }
    close();
    fs::remove(index_file());
  }

  // A batch that changes vectors, noted in this test's books: node `first` to `first + 49` get new
  // vectors, the next 50 are deleted, 50 new ones are put.
  std::vector<GraphMutation> vector_changes(std::uint64_t first, std::uint64_t seed) {
    std::vector<GraphMutation> changes;
    for (std::uint64_t id = first; id < first + 50; ++id) {
      changes.push_back(put_node(graph::testing::node(id, vector_for(seed + id))));
      vectors_[id] = vector_for(seed + id);
    }
    for (std::uint64_t id = first + 50; id < first + 100; ++id) {
      changes.push_back(delete_node(id));
      vectors_.erase(id);
    }
    for (std::uint64_t id = kNodes + first; id < kNodes + first + 50; ++id) {
      changes.push_back(put_node(graph::testing::node(id, vector_for(seed + id))));
      vectors_[id] = vector_for(seed + id);
    }
    return changes;
  }
  void change_vectors(std::uint64_t first, std::uint64_t seed) { commit_ok(vector_changes(first, seed)); }

  std::vector<index::exact::IdVector> expected_vectors() const {
    std::vector<index::exact::IdVector> v;
    for (const auto& [id, vector] : vectors_) v.emplace_back(id, vector);
    return v;
  }

  // The index file as the store left it holds exactly the expected vectors.
  void expect_file_holds_the_vectors() const {
    auto loaded = index::hnsw::read_index_file(index_file());
    ASSERT_TRUE(loaded.has_value());
    EXPECT_TRUE(loaded->index->holds_exactly(expected_vectors()));
  }

  // How many expected vectors a search for themselves does not find first.
  std::size_t vectors_not_finding_themselves(const Repository& r) const {
    std::size_t missed = 0;
    for (const auto& [id, vector] : vectors_) {
      const auto hits = r.search_with_session(vector, 1, nullptr);
      if (hits.empty() || hits[0].first != id) ++missed;
    }
    return missed;
  }
  // What the index promises: a search for an expected vector finds it first, but for at most one
  // in 1,000. The graph is approximate: vectors added side by side (a build's, or a commit's batch)
  // are searched for among their ten nearest and added again when missed, up to three rounds, and
  // later adds can still leave a rare vector without a way in.
  void expect_vectors_find_themselves(const Repository& r) const {
    EXPECT_LE(vectors_not_finding_themselves(r), vectors_.size() / 1000);
  }

  std::map<std::uint64_t, std::vector<float>> vectors_;
};

TEST_F(RepositoryIndexBuildTest, SearchesAreExactUntilTheBuildTakesOverAndTheFileFollows) {
  fill_without_file();
  Repository& r = reopen();
  const std::vector<index::exact::IdVector> all = expected_vectors();
  std::size_t compared = 0;
  for (std::uint64_t q = 1; q <= 200 && r.index_building(); ++q) {
    const std::vector<float> query = vector_for(100'000 + q);
    const auto hits = r.search_with_session(query, 10, nullptr);
    if (!r.index_building()) break;  // the answer may have come from the index
    EXPECT_EQ(hits, index::exact::exact_search(all, query, 10));
    ++compared;
  }
  EXPECT_GT(compared, 0u) << "the build was done before the first search";
  // A tenant's search meanwhile compares the tenant's own vectors, a node committed during the
  // build among them.
  constexpr std::uint64_t kTenantNode = 900'001;
  // The build may take over before this commit, and its file then stands at the position before.
  const std::uint64_t lsn_before_commit = current_lsn();
  const std::vector<index::exact::IdVector> vectors_before_commit = expected_vectors();
  core::model::Node owned = graph::testing::node(kTenantNode, vector_for(kTenantNode));
  owned.properties["tenant"] = "small";
  commit_ok({put_node(std::move(owned))});
  vectors_[kTenantNode] = vector_for(kTenantNode);
  if (r.index_building()) {
    const auto hits = r.scoped_search(vector_for(kTenantNode), 5, {.tenant = "small"});
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].first, kTenantNode);
    EXPECT_TRUE(r.scoped_search(vector_for(kTenantNode), 5, {.tenant = "other"}).empty());
  }
  // A view of the current position taken meanwhile holds every vector too.
  auto view = r.view_at_snapshot(r.current_snapshot_id());
  ASSERT_TRUE(view.has_value());
  for (const std::uint64_t id : {1, 777, 20'000}) EXPECT_EQ(view->search_with_session(vector_for(id), 1, nullptr).at(0).first, id);
  EXPECT_TRUE(r.search_with_session(std::vector<float>(kDims + 1, 1.0f), 10, nullptr).empty());
  r.wait_for_index_build();
  EXPECT_FALSE(r.index_building());
  r.wait_for_index_file();
  expect_vectors_find_themselves(r);
  const std::uint64_t file_lsn =
      index::hnsw::read_index_file_stamp(index_file()).value_or(index::hnsw::IndexFileStamp{}).lsn;
  if (file_lsn == lsn_before_commit) {
    auto loaded = index::hnsw::read_index_file(index_file());
    ASSERT_TRUE(loaded.has_value());
    EXPECT_TRUE(loaded->index->holds_exactly(vectors_before_commit));
  } else {
    EXPECT_EQ(file_lsn, current_lsn());
    expect_file_holds_the_vectors();
  }
}

// While the build runs, a live search compares only the live nodes' vectors, so the expired nodes,
// nine in ten of them, take no place among its hits, although each query is an expired node's own
// vector; once the build took over, the index's search among the live nodes answers the same.
TEST_F(RepositoryIndexBuildTest, LiveSearchesDuringTheBuildCompareOnlyTheLiveNodes) {
  constexpr std::uint64_t kNow = 1'000;
  const auto expired = [](std::uint64_t id) { return id % 10 != 0; };
  fill_without_file([&](std::uint64_t id) {
    return core::model::StringMap{{"retention_until_unix", expired(id) ? "1000" : "1001"}};
  });
  std::vector<index::exact::IdVector> live;
  for (const auto& [id, vector] : vectors_) {
    if (!expired(id)) live.emplace_back(id, vector);
  }
  Repository& r = reopen();
  std::size_t compared = 0;
  for (std::uint64_t q = 1; q <= 200 && r.index_building(); ++q) {
    const std::vector<float> query = vector_for(q * 7);
    const auto hits = r.scoped_search(query, 10, {.live_at = kNow});
    if (!r.index_building()) break;  // the answer may have come from the index
    EXPECT_EQ(hits, index::exact::exact_search(live, query, 10));
    ++compared;
  }
  EXPECT_GT(compared, 0u) << "the build was done before the first search";
  r.wait_for_index_build();
  for (std::uint64_t q = 1; q <= 20; ++q) {
    const std::vector<float> query = vector_for(q * 7);
    EXPECT_EQ(r.scoped_search(query, 10, {.live_at = kNow}), index::exact::exact_search(live, query, 10));
  }
}

// Commits made while the build runs change vectors the build is adding; the index that takes
// over holds each node's current vector and no deleted one.
TEST_F(RepositoryIndexBuildTest, CommitsDuringTheBuildReachTheBuiltIndex) {
  fill_without_file();
  Repository& r = reopen();
  change_vectors(1, 1'000'000);
  change_vectors(2000, 2'000'000);
  EXPECT_TRUE(r.index_building());
  std::vector<GraphMutation> again;  // nodes the commit before put or deleted, put again
  for (const std::uint64_t first : {2000, 2050}) {
    for (std::uint64_t id = first; id < first + 10; ++id) {
      again.push_back(put_node(graph::testing::node(id, vector_for(3'000'000 + id))));
      vectors_[id] = vector_for(3'000'000 + id);
    }
  }
  commit_ok(again);
  r.wait_for_index_build();
  expect_vectors_find_themselves(r);
  r.wait_for_index_file();
  expect_file_holds_the_vectors();
  close();
  expect_file_holds_the_vectors();
}

// A close while the build runs stops it: the close returns well before the build would have ended
// (measured against whole builds of the same store in this test) and writes no index file (one
// already there, which the open could not use, stays as it was). The next open finds every
// committed node, those of commits made during the stopped builds among them, and builds again.
TEST_F(RepositoryIndexBuildTest, CloseDuringTheBuildStopsItAndWritesNoFile) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  fill_without_file();
  auto started = Clock::now();
  reopen().wait_for_index_build();
  Clock::duration whole_build = Clock::now() - started;  // the longest whole build seen
  close();
  std::vector<std::byte> damaged = storage::testing::read_file(index_file());
  ASSERT_GT(damaged.size(), 1000u);
  damaged[damaged.size() / 2] ^= std::byte{0x10};

  struct Case {
    const char* name;
    bool old_file;  // a damaged file stands there; otherwise none
    std::uint64_t first_changed;
  };
  Clock::duration longest_close{};
  for (const Case c : {Case{"a damaged file", true, 1}, Case{"no file", false, 5'000}}) {
    SCOPED_TRACE(c.name);
    if (c.old_file) {
      storage::testing::write_file(index_file(), damaged);
    } else {
      fs::remove(index_file());
    }
    started = Clock::now();
    Repository& r = reopen();
    change_vectors(c.first_changed, 6'000'000);
    EXPECT_TRUE(r.index_building());
    close();
    longest_close = std::max(longest_close, Clock::now() - started);
    if (c.old_file) {
      EXPECT_EQ(storage::testing::read_file(index_file()), damaged);
    } else {
      EXPECT_FALSE(fs::exists(index_file()));
    }
    EXPECT_FALSE(fs::exists(temp_file()));
  }

  started = Clock::now();
  Repository& r = reopen();
  EXPECT_TRUE(r.index_building());
  std::vector<std::uint64_t> ids;
  for (const auto& [id, vector] : vectors_) ids.push_back(id);
  EXPECT_EQ(r.sorted_node_ids(), ids);
  const std::vector<index::exact::IdVector> all = expected_vectors();
  for (std::uint64_t q = 1; q <= 20 && r.index_building(); ++q) {
    const std::vector<float> query = vector_for(200'000 + q);
    const auto hits = r.search_with_session(query, 10, nullptr);
    if (!r.index_building()) break;  // the answer may have come from the index
    EXPECT_EQ(hits, index::exact::exact_search(all, query, 10));
  }
  r.wait_for_index_build();
  whole_build = std::max(whole_build, Clock::now() - started);
  EXPECT_LT(2 * longest_close, whole_build) << "a close took " << duration_cast<milliseconds>(longest_close).count()
                                            << " ms, a whole build " << duration_cast<milliseconds>(whole_build).count()
                                            << " ms";
  expect_vectors_find_themselves(r);
  close();
  expect_file_holds_the_vectors();
}

// The data directory a killed child process opens. A death test of the "threadsafe" style runs the
// test again in a fresh process (one that forks after threads were started can deadlock), which
// finds the parent's directory here and skips the parent's setup.
constexpr const char* kChildDirectory = "ORBELANTH_INDEX_BUILD_CHILD_DIR";

enum class KillAt : std::uint8_t { Build, FileWrite };

// Kills a child process that opens the store: during the build, after a commit (its changes are
// those of vector_changes(100, 4'000'000)), or while the index file is written (its temporary file
// exists). The parent's checks follow; the child never gets past this.
class RepositoryIndexKillTest : public RepositoryIndexBuildTest {
 protected:
  // Whether this is the child; the parent runs `setup` first.
  bool child_or_setup(const std::function<void()>& setup) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* given = std::getenv(kChildDirectory);
    if (given == nullptr) {
      setup();
      ::setenv(kChildDirectory, data_dir().c_str(), 1);
    }
    return given != nullptr;
  }

  void kill_child(KillAt at) {
    const char* given = std::getenv(kChildDirectory);
    ASSERT_NE(given, nullptr);
    const fs::path dir = given;
    EXPECT_EXIT(open_and_kill(dir, at), ::testing::KilledBySignal(SIGKILL), "");
    ::unsetenv(kChildDirectory);
  }

  [[noreturn]] void open_and_kill(const fs::path& dir, KillAt at) {
    RepositoryOptions o = RepositoryOptions::create(dir / "graph.wal", dir / "snapshots");
    o.index_file_changes = index_file_changes_;
    if (at == KillAt::FileWrite) {
      kill_when_created(dir, index::hnsw::index_file_temp_path(index::hnsw::index_file_path(o.wal_path)));
    }
    auto opened = Repository::open(o);
    if (!opened) ::_exit(2);
    if (at == KillAt::FileWrite) {
      std::this_thread::sleep_for(std::chrono::minutes(2));
      ::_exit(6);  // the temporary file never appeared
    }
    if (!(*opened)->commit(vector_changes(100, 4'000'000), {})) ::_exit(3);
    if (!(*opened)->index_building()) ::_exit(4);  // too late to test a kill during the build
    ::kill(::getpid(), SIGKILL);
    ::_exit(5);
  }

  // Kills this process as soon as `file` is created in `dir`. The watch starts before the open,
  // which schedules the file's write and may see it finished before it returns; the write and its
  // sync take far longer than the watching thread's reaction.
  static void kill_when_created(const fs::path& dir, const fs::path& file) {
    const int watch = ::inotify_init1(IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, dir.c_str(), IN_CREATE) < 0) ::_exit(7);
    std::thread([watch, name = file.filename().string()] {
      alignas(inotify_event) char buffer[4096];
      for (;;) {
        const ssize_t n = ::read(watch, buffer, sizeof buffer);
        if (n <= 0) ::_exit(8);
        for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
          if (event->len > 0 && name == event->name) ::kill(::getpid(), SIGKILL);
          at += sizeof(inotify_event) + event->len;
        }
      }
    }).detach();
  }
};

TEST_F(RepositoryIndexKillTest, KillDuringTheBuildLeavesNoFile) {
  if (child_or_setup([&] { fill_without_file(); })) {
    open_and_kill(std::getenv(kChildDirectory), KillAt::Build);
  }
  kill_child(KillAt::Build);
  static_cast<void>(vector_changes(100, 4'000'000));  // what the child committed, in this process's books
  EXPECT_FALSE(fs::exists(index_file()));
  EXPECT_FALSE(fs::exists(temp_file()));
  Repository& r = reopen();
  r.wait_for_index_build();
  expect_vectors_find_themselves(r);
  close();
  expect_file_holds_the_vectors();
}

// The file is behind by enough changes that the child's open writes it again at once.
TEST_F(RepositoryIndexKillTest, KillDuringTheFileWriteLeavesTheOldFile) {
  index_file_changes_ = 100;
  if (child_or_setup([&] {
        fill_without_file();
        reopen().wait_for_index_build();
        close();
        const fs::path old_copy = dir_.path() / "old.hnsw";
        fs::copy_file(index_file(), old_copy);
        change_vectors(3000, 5'000'000);
        close();
        fs::copy_file(old_copy, index_file(), fs::copy_options::overwrite_existing);
      })) {
    open_and_kill(std::getenv(kChildDirectory), KillAt::FileWrite);
  }
  const auto old_stamp = index::hnsw::read_index_file_stamp(index_file());
  ASSERT_TRUE(old_stamp.has_value());
  kill_child(KillAt::FileWrite);
  EXPECT_EQ(index::hnsw::read_index_file_stamp(index_file()), old_stamp);
  EXPECT_TRUE(fs::exists(temp_file()));  // what the kill left
  Repository& r = reopen();
  // The old file brought up to date by the open; the file written next holds every vector,
  // checked below.
  expect_vectors_find_themselves(r);
  r.wait_for_index_file();  // the open writes the file again, as the child's did
  EXPECT_FALSE(fs::exists(temp_file()));
  close();
  expect_file_holds_the_vectors();
}

}  // namespace
}  // namespace storage::repo
