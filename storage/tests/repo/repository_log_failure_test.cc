// The repository over a damaged or failing graph log: a zero-filled tail left by a power loss,
// write and sync failures put in the log file's path, texts no reader of the log would accept,
// and memory that runs out once a frame is durable.
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/log/fatal.h"
#include "core/testing/address_space.h"
#include "core/testing/failing_allocations.h"
#include "core/testing/last_line.h"
#include "core/testing/process_output.h"
#include "core/testing/sanitizer.h"
#include "core/testing/test_child.h"
#include "repo/repo_fixture.h"
#include "storage/snapshot/graph_snapshot.h"
#include "storage/testing/faulty_wal_file.h"
#include "storage/testing/snapshot_writer.h"
#include "storage/wal/wal_frame.h"

namespace storage::repo {
namespace {

namespace fs = std::filesystem;
using namespace storage::graph::testing;
using namespace storage::repo::testing;
using storage::testing::FaultPlan;
using storage::testing::read_file;
using storage::testing::write_file;

using Ids = std::vector<std::uint64_t>;

// The step whose catalog entry RepositoryLogFailureTest::sweep_catalog_step starves: a commit's
// (under a policy that syncs every commit, so that the commit records its own position) or a
// flush's (under one that leaves the commit's frame to it).
enum class CatalogStep { Commit, Flush };

class RepositoryLogFailureTest : public RepoFixture {
 protected:
  // Every allocation of `step` from the k-th on fails, for each k until the step needs no more,
  // each in a child: the commit succeeds with its node (and the flush with the log synced, or
  // throws std::bad_alloc), and the next commit, at a later time, takes the next position. An
  // instant between the two is placed at the first one's position when its entry was recorded
  // all the same, and is not placed otherwise; never at the position before it, which no longer
  // held then. A reopen places it as the child did. The commit takes lsn 2, and again lsn
  // 10,000,001, whose snapshot id is too long for a short string.
  void sweep_catalog_step(CatalogStep step);

  // Nothing of a failed commit of node `id` is visible, and the store's position has not moved.
  void expect_nothing_applied(std::uint64_t id, const std::string& snapshot_id, const std::vector<std::uint64_t>& catalog) {
    EXPECT_FALSE(repo().get_node(id).has_value());
    EXPECT_FALSE(repo().lookup_idempotency("k" + std::to_string(id)).has_value());
    EXPECT_EQ(repo().current_snapshot_id(), snapshot_id);
    EXPECT_EQ(catalog_lsns(), catalog);
  }

  // `diagnostics` are those of a process that ended while it applied the durable frame of `lsn`.
  void expect_ended_applying(const std::string& diagnostics, std::uint64_t lsn) {
    EXPECT_EQ(core::testing::last_line(diagnostics),
              R"(Error: Repository(Wal(Io(Os { code: 12, kind: OutOfMemory, message: "Cannot allocate memory" }))))");
    const auto fields = core::testing::logged_fields(
        diagnostics,
        "not enough memory to apply a committed log frame; the process ends, and the next start replays the frame");
    ASSERT_TRUE(fields.is_object()) << diagnostics;
    EXPECT_EQ(fields["path"], wal_path().string());
    EXPECT_EQ(fields["lsn"], lsn);
  }

  // Gives the log's first frame `lsn` beside an empty snapshot file of the position before it and
  // removes the catalog's files, which name the frame as it was (as an operator who drops a log's
  // first frames does); then opens the store once, so that the catalog and the vector index file
  // fit the log again, and closes it.
  void start_log_at(std::uint64_t lsn) {
    auto log = read_file(wal_path());
    ASSERT_GE(log.size(), wal::WalFrame::kHeaderSize);
    wal::WalFrame first = wal::decode_frame_header(std::span<const std::byte, wal::WalFrame::kHeaderSize>(
        log.data(), wal::WalFrame::kHeaderSize));
    first.lsn = lsn;
    const wal::FrameHeaderBytes header = wal::encode_frame_header(first);
    std::copy(header.begin(), header.end(), log.begin());
    write_file(wal_path(), log);
    ASSERT_TRUE(storage::testing::write_snapshot_file(snapshot_dir(), snapshot::GraphSnapshot{.lsn = lsn - 1}));
    fs::remove(catalog_file());
    fs::remove(snapshot::catalog_journal_path(catalog_file()));
    reopen().wait_for_index_build();
    close();
  }

  // In a child of a sweep (role "<k> <file for standard error> <data directory>"): sends standard
  // error to that file and returns k and the directory; ends the process with `set_up_failed` when
  // it cannot.
  static std::pair<std::size_t, fs::path> sweep_child(const std::string& role, int set_up_failed) {
    std::istringstream words(role);
    std::size_t k = 0;
    std::string errors, dir;
    words >> k >> errors >> std::ws;
    std::getline(words, dir);
    const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) ::_exit(set_up_failed);
    return {k, dir};
  }

  // A fresh store whose log holds one frame, lsn `lsn`, putting `first`, flushed and closed; and a
  // copy of its data directory, for each child of a sweep to start from.
  fs::path pristine_log_at(std::uint64_t lsn, core::model::Node first) {
    fs::remove_all(data_dir());
    commit_ok({put_node(std::move(first))});
    EXPECT_TRUE(repo().flush().has_value());
    close();
    if (lsn > 1) start_log_at(lsn);
    EXPECT_EQ(current_lsn(), lsn);
    close();
    const fs::path pristine = dir_.path() / "pristine";
    fs::remove_all(pristine);
    fs::copy(data_dir(), pristine, fs::copy_options::recursive);
    return pristine;
  }

  // Runs the child of the running test that fails allocations from the `k`-th on, over a fresh
  // copy of `pristine` as the data directory: its exit status and standard error. Fails the test
  // (nullopt) when it cannot start, does not end or ends by a signal.
  std::optional<std::pair<int, std::string>> run_sweep_child(std::size_t k, const fs::path& pristine) {
    fs::remove_all(data_dir());
    fs::copy(pristine, data_dir(), fs::copy_options::recursive);
    const fs::path errors = dir_.path() / "child.log";
    const pid_t child =
        core::testing::spawn_test_child(std::to_string(k) + " " + errors.string() + " " + data_dir().string());
    if (child < 0) return std::nullopt;
    const auto status = core::testing::wait_for_test_child(child, std::chrono::minutes(1));
    std::string diagnostics = core::testing::file_contents(errors);
    if (!status) {
      ADD_FAILURE() << "the child did not end";
      return std::nullopt;
    }
    if (!WIFEXITED(*status)) {
      ADD_FAILURE() << "the child ended by signal " << WTERMSIG(*status) << "\n" << diagnostics;
      return std::nullopt;
    }
    return std::pair{WEXITSTATUS(*status), std::move(diagnostics)};
  }

  // Runs the children of the running test over fresh copies of `pristine`, failing allocations
  // from k = 0 on, until one ends with `done` (no allocation failed). Each child's exit status must
  // be `done` or one of `allowed`; `check(outcome, diagnostics)` looks at what it left. How many
  // children ended with each status; nullopt, the test failed, when a child did not end as allowed
  // or a check failed fatally.
  template <typename Check>
  std::optional<std::map<int, std::size_t>> run_sweep(const fs::path& pristine, int done,
                                                      std::initializer_list<int> allowed, const Check& check) {
    std::map<int, std::size_t> outcomes;
    for (std::size_t k = 0; outcomes[done] == 0; ++k) {
      SCOPED_TRACE("failing from allocation " + std::to_string(k));
      const auto child = run_sweep_child(k, pristine);
      if (!child) return std::nullopt;
      const auto& [outcome, diagnostics] = *child;
      if (outcome != done && std::ranges::find(allowed, outcome) == allowed.end()) {
        ADD_FAILURE() << "outcome " << outcome << "\n" << diagnostics;
        return std::nullopt;
      }
      ++outcomes[outcome];
      check(outcome, diagnostics);
      if (HasFatalFailure()) return std::nullopt;
    }
    return outcomes;
  }

  std::shared_ptr<FaultPlan> plan_ = std::make_shared<FaultPlan>();
};

TEST_F(RepositoryLogFailureTest, ZeroFilledLogTailKeepsTheStorePosition) {
  for (std::size_t zeros : {std::size_t{16}, std::size_t{4096}}) {
    SCOPED_TRACE(zeros);
    fs::remove_all(data_dir());
    for (std::uint64_t id = 1; id <= 3; ++id) commit_ok({put_node(node(id))});
    close();
    auto log = read_file(wal_path());
    log.insert(log.end(), zeros, std::byte{0});
    write_file(wal_path(), log);
    const auto catalog = catalog_lsns();

    Repository& r = reopen();
    EXPECT_EQ(r.current_snapshot_id(), "wal-lsn-3");
    EXPECT_EQ(r.sorted_node_ids(), (Ids{1, 2, 3}));
    EXPECT_EQ(catalog_lsns(), catalog);

    // The next commit takes a new position, and the view there holds every node.
    commit_ok({put_node(node(4))});
    EXPECT_EQ(r.current_snapshot_id(), "wal-lsn-4");
    auto view = r.view_at_snapshot(r.current_snapshot_id());
    ASSERT_TRUE(view.has_value()) << message(view.error());
    EXPECT_EQ(view->sorted_node_ids(), (Ids{1, 2, 3, 4}));
    close();
    EXPECT_EQ(reopen().sorted_node_ids(), (Ids{1, 2, 3, 4}));
    close();
  }
}

// A failed write or sync applies nothing and moves no position; the log recovers in the process,
// so the next commit goes on, and neither a crash nor a clean reopen brings the failed one back.
TEST_F(RepositoryLogFailureTest, FailedLogWriteOrSyncAppliesNothingAndTheNextCommitGoesOn) {
  struct Case {
    const char* name;
    void (*arm)(FaultPlan&);
  };
  const Case cases[] = {
      {"sync", [](FaultPlan& p) { p.fail_next_sync(); }},
      {"write", [](FaultPlan& p) {
         p.fail_append_at = p.appends + 1;
         p.partial_bytes = 20;
       }},
  };
  for (const Case& c : cases) {
    for (bool crash_after_failure : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (crash_after_failure ? ", crash after it" : ""));
      close();
      fs::remove_all(data_dir());
      *plan_ = FaultPlan{};
      open_faulty(plan_);
      commit_ok({put_node(node(1))}, {{"k1", {1}}});
      const std::string before = repo().current_snapshot_id();
      const auto catalog = catalog_lsns();

      c.arm(*plan_);
      auto failed = commit({put_node(node(2))}, {{"k2", {2}}});
      ASSERT_FALSE(failed.has_value());
      EXPECT_EQ(failed.error().code, RepositoryErrc::Wal);
      ASSERT_TRUE(failed.error().wal.has_value());
      EXPECT_EQ(failed.error().wal->code, wal::WalErrc::Io);
      expect_nothing_applied(2, before, catalog);

      if (crash_after_failure) {
        close();
        Repository& r = reopen();
        EXPECT_EQ(r.sorted_node_ids(), (Ids{1}));
        EXPECT_EQ(r.current_snapshot_id(), before);
        continue;
      }
      commit_ok({put_node(node(3))}, {{"k3", {3}}});
      EXPECT_EQ(repo().current_snapshot_id(), "wal-lsn-2");
      EXPECT_EQ(repo().sorted_node_ids(), (Ids{1, 3}));
      Repository& r = reopen();
      EXPECT_EQ(r.sorted_node_ids(), (Ids{1, 3}));
      EXPECT_EQ(r.lookup_idempotency("k3"), (Ids{3}));
      EXPECT_FALSE(r.lookup_idempotency("k2").has_value());
      EXPECT_EQ(r.current_snapshot_id(), "wal-lsn-2");
    }
  }
}

TEST_F(RepositoryLogFailureTest, LogThatCannotRecoverFailsCommitsAndFlushesUntilItCan) {
  open_faulty(plan_);
  commit_ok({put_node(node(1))});
  const std::string before = repo().current_snapshot_id();
  const auto catalog = catalog_lsns();

  plan_->fail_next_sync();
  plan_->fail_reopen_at = plan_->reopens + 1;
  ASSERT_FALSE(commit({put_node(node(2))}).has_value());

  // Every attempt in between tries the recovery again and says that it failed.
  plan_->fail_reopen_at = plan_->reopens + 1;
  auto refused = commit({put_node(node(3))});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(message(refused.error()),
            "WAL error: Log failed and could not be recovered: IO error: Input/output error");
  plan_->fail_reopen_at = plan_->reopens + 1;
  auto flushed = repo().flush();
  ASSERT_FALSE(flushed.has_value());
  ASSERT_TRUE(flushed.error().wal.has_value());
  EXPECT_EQ(flushed.error().wal->code, wal::WalErrc::Failed);
  expect_nothing_applied(2, before, catalog);
  expect_nothing_applied(3, before, catalog);

  commit_ok({put_node(node(4))});
  EXPECT_EQ(repo().current_snapshot_id(), "wal-lsn-2");
  EXPECT_EQ(reopen().sorted_node_ids(), (Ids{1, 4}));
}

TEST_F(RepositoryLogFailureTest, FailedFlushLeavesThePositionAndFailsLaterCommits) {
  // Commits that return before their sync cannot be taken back by a recovery: the log stays
  // failed, and only a new open decides what reached the disk.
  wal_options_.sync_policy = wal::SyncPolicy{wal::SyncPolicy::EveryN{100}};
  open_faulty(plan_);
  commit_ok({put_node(node(1))});
  ASSERT_TRUE(repo().flush().has_value());
  commit_ok({put_node(node(2))});
  const std::string before = repo().current_snapshot_id();
  EXPECT_EQ(before, "wal-lsn-1");
  const auto catalog = catalog_lsns();

  plan_->fail_next_sync();
  auto flushed = repo().flush();
  ASSERT_FALSE(flushed.has_value());
  ASSERT_TRUE(flushed.error().wal.has_value());
  EXPECT_EQ(flushed.error().wal->code, wal::WalErrc::Io);
  EXPECT_EQ(repo().current_snapshot_id(), before);
  EXPECT_EQ(catalog_lsns(), catalog);

  auto later = commit({put_node(node(3))});
  ASSERT_FALSE(later.has_value());
  ASSERT_TRUE(later.error().wal.has_value());
  EXPECT_EQ(later.error().wal->code, wal::WalErrc::Failed);
  EXPECT_FALSE(repo().get_node(3).has_value());
  EXPECT_FALSE(repo().flush().has_value());
  EXPECT_EQ(repo().current_snapshot_id(), before);
  EXPECT_EQ(plan_->reopens, 0u);
}

TEST_F(RepositoryLogFailureTest, TextThatIsNotUtf8IsRefusedBeforeTheLog) {
  commit_ok({put_node(node(1))});
  const std::string bad = "ok \xC3\x28";
  core::model::Node with_text = node(2);
  with_text.text = bad;
  core::model::Node with_key = node(2);
  with_key.properties = {{bad, "v"}};
  core::model::Node with_value = node(2);
  with_value.properties = {{"k", bad + " and a longer tail"}};
  const core::model::Edge with_relation = edge(1, 1, bad);
  const std::vector<std::vector<GraphMutation>> batches = {
      {put_node(with_text)}, {put_node(with_key)}, {put_node(with_value)}, {put_edge(with_relation)}};
  const auto log_size = fs::file_size(wal_path());
  for (const auto& batch : batches) {
    auto refused = commit(batch);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, RepositoryErrc::Serialization);
  }
  auto record = commit({put_node(node(3))}, {{bad, {3}}});
  ASSERT_FALSE(record.has_value());
  EXPECT_EQ(record.error().code, RepositoryErrc::Serialization);
  EXPECT_EQ(fs::file_size(wal_path()), log_size);
  EXPECT_EQ(repo().sorted_node_ids(), (Ids{1}));

  // The store still opens and takes commits.
  EXPECT_EQ(reopen().sorted_node_ids(), (Ids{1}));
  commit_ok({put_node(node(4))});
}

// Memory that runs out while a commit applies its durable frame leaves the graph in memory holding
// part of it: the process ends with status 1 after the line naming the log and the frame's lsn,
// and the next open replays the frame. In a child whose allocations of 1 MiB and more are each
// mapped on their own, from one arena (none then finds room in memory the process already holds,
// such as another thread's arena), the commit's apply begins under an address-space limit at what
// the process holds then, and the edge's key copies its relation of 8 MiB.
TEST_F(RepositoryLogFailureTest, MemoryThatRunsOutApplyingACommittedFrameEndsTheProcess) {
  if (core::testing::kUnderSanitizer) GTEST_SKIP() << "a sanitizer reserves more address space than the limit";
  constexpr std::size_t kRelation = std::size_t{8} << 20;
  if (const auto role = core::testing::test_child_role()) {
    // "<file for standard error> <data directory>"
    std::istringstream words(*role);
    std::string errors, dir;
    words >> errors >> std::ws;
    std::getline(words, dir);
    const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0 || ::mallopt(M_MMAP_THRESHOLD, 1 << 20) != 1 ||
        ::mallopt(M_ARENA_MAX, 1) != 1) {
      ::_exit(2);
    }
    RepositoryOptions options = options_in(dir);
    options.apply_hook = [] {
      const auto in_use = core::testing::address_space_in_use();
      const rlimit limit{in_use.value_or(0), RLIM_INFINITY};
      if (!in_use || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
    };
    auto opened = Repository::open(std::move(options));
    if (!opened) ::_exit(4);
    const auto edge = (*opened)->commit(std::vector{put_edge({1, 2, std::string(kRelation, 'r'), 1.0f, {}})}, {});
    ::_exit(edge ? 5 : 6);
  }
  commit_ok({put_node(node(1)), put_node(node(2))});
  close();
  const fs::path errors = dir_.path() / "child.log";
  const pid_t child = core::testing::spawn_test_child(errors.string() + " " + data_dir().string());
  ASSERT_GE(child, 0);
  const auto status = core::testing::wait_for_test_child(child, std::chrono::minutes(1));
  ASSERT_TRUE(status.has_value()) << "the child did not end";
  ASSERT_TRUE(WIFEXITED(*status)) << "the child ended by signal " << WTERMSIG(*status);
  const std::string diagnostics = core::testing::file_contents(errors);
  ASSERT_EQ(WEXITSTATUS(*status), 1) << diagnostics;
  expect_ended_applying(diagnostics, 2);
  const auto edges = repo().neighbors(1, nullptr);
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_EQ(edges[0].target, 2u);
  EXPECT_EQ(edges[0].relation.size(), kRelation);
}

// Every allocation of a commit from the k-th on fails, for each k until the commit needs no more,
// each in a child: the commit fails (returns an error, or throws before its frame is durable) with
// its node absent and the next commit taking its position, or succeeds with its node in memory, or
// ends the process after the line naming its lsn. It never throws or fails with its frame durable
// and its node missing. Each time the catalog names the position once and the next open finds what
// the child's outcome says. The commit takes lsn 2, and again lsn 10,000,001, whose snapshot id is
// too long for a short string: a copy of it allocates.
TEST_F(RepositoryLogFailureTest, ACommitShortOfMemoryNeverLeavesItsDurableFrameUnapplied) {
  enum Outcome : int { kEnded = 1, kNothingDurable = 10, kCommitted, kNoAllocationFailed, kSetUp };
  // The child's clock: the commit short of memory reads the first time, the next commit the second.
  constexpr std::uint64_t kFirstTime = 4'000'000'000'000;
  constexpr std::uint64_t kNextTime = 5'000'000'000'000;
  if (const auto role = core::testing::test_child_role()) {
    const auto [k, dir] = sweep_child(*role, kSetUp);
    // As the program's handler does: a library that ends the process while the frame is applied
    // (an allocation that fails where it may not throw) leaves the commit's last words.
    std::set_terminate([] {
      core::log::say_last_words();
      std::abort();
    });
    static std::atomic<std::uint64_t> now{kFirstTime};
    RepositoryOptions options = options_in(dir);
    options.clock_ms = [] { return now.load(); };
    auto opened = Repository::open(std::move(options));
    if (!opened) ::_exit(kSetUp);
    Repository& r = **opened;
    const auto at = snapshot::parse_snapshot_id(r.current_snapshot_id());
    if (!at) ::_exit(kSetUp);
    const std::string next = snapshot::format_snapshot_id(*at + 1);
    const std::vector<GraphMutation> batch{put_node(node(3, {0.6f, 0.8f}, std::string(100, 't'))),
                                           put_node(node(4, {0.8f, 0.6f})), put_edge(edge(1, 3, "cites"))};
    const std::vector<IdempotencyRecord> records{{"key-3", {3}}};
    bool failed = false;
    bool failed_any = false;
    {
      core::testing::FailingAllocations failing(k);
      try {
        failed = !r.commit(batch, records).has_value();
      } catch (const std::bad_alloc&) {
        failed = true;
      }
      failed_any = failing.failed_any();
    }
    const bool durable = r.current_snapshot_id() == next;
    const bool applied = r.get_node(3).has_value() && r.get_node(4).has_value() && r.neighbors(1, nullptr).size() == 1;
    if (!failed && durable && applied) ::_exit(failed_any ? kCommitted : kNoAllocationFailed);
    // The next commit takes the position the failed one did not.
    now = kNextTime;
    if (failed && !durable && !r.get_node(3).has_value() && r.commit(std::vector{put_node(node(5))}, {}) &&
        r.current_snapshot_id() == next) {
      ::_exit(kNothingDurable);
    }
    ::_exit(20 + (failed ? 1 : 0) + (durable ? 2 : 0) + (applied ? 4 : 0));  // never reached by a sound commit
  }
  // The lsn of the log's one frame, which puts node 1; the commit takes the next.
  for (const std::uint64_t first_lsn : {std::uint64_t{1}, std::uint64_t{10'000'000}}) {
    SCOPED_TRACE("a log whose frame is lsn " + std::to_string(first_lsn));
    const std::uint64_t next = first_lsn + 1;
    const fs::path pristine = pristine_log_at(first_lsn, node(1, {1.0f, 0.0f}));
    const std::size_t entries_before = catalog_lsns().size();
    auto outcomes = run_sweep(pristine, kNoAllocationFailed, {kEnded, kNothingDurable, kCommitted},
                              [&](int outcome, const std::string& diagnostics) {
      if (outcome == kEnded) expect_ended_applying(diagnostics, next);
      // The position once, at the time of the commit that took it: a failed commit's record written
      // ahead is gone.
      const auto catalog = snapshot::SnapshotCatalog::load(catalog_file());
      ASSERT_TRUE(catalog.has_value());
      ASSERT_EQ(catalog->entries().size(), entries_before + 1);
      EXPECT_EQ(catalog->entries().back().lsn, next);
      EXPECT_EQ(catalog->entries().back().created_at_ms, outcome == kNothingDurable ? kNextTime : kFirstTime);
      Repository& r = reopen();
      EXPECT_EQ(r.get_node(3).has_value(), outcome != kNothingDurable);
      EXPECT_EQ(r.get_node(5).has_value(), outcome == kNothingDurable);
      EXPECT_EQ(current_lsn(), next);
      close();
    });
    ASSERT_TRUE(outcomes.has_value());
    // The sweep reached each side of the append, and the apply.
    EXPECT_GT((*outcomes)[kNothingDurable], 0u);
    EXPECT_GT((*outcomes)[kEnded], 0u);
  }
}

void RepositoryLogFailureTest::sweep_catalog_step(CatalogStep step) {
  enum Outcome : int { kPlaced = 10, kNotPlaced, kMisplaced, kNoAllocationFailed, kSetUp, kCommitFailed };
  // The child's clock: the step short of memory reads the first time, the next commit the second.
  constexpr std::uint64_t kFirstTime = 4'000'000'000'000;
  constexpr std::int64_t kBetween = 4'500'000'000'000;
  constexpr std::uint64_t kNextTime = 5'000'000'000'000;
  // Where `r` places the instant between the two commits, the first of which took `lsn`.
  const auto placement = [](const Repository& r, std::uint64_t lsn) {
    const auto id = r.snapshot_id_as_of(kBetween);
    if (!id) return id.error().code == RepositoryErrc::SnapshotNotFound ? kNotPlaced : kMisplaced;
    return *id == snapshot::format_snapshot_id(lsn) ? kPlaced : kMisplaced;
  };
  wal_options_.sync_policy = step == CatalogStep::Commit ? wal::SyncPolicy{wal::SyncPolicy::EveryN{1}}
                                                         : wal::SyncPolicy{wal::SyncPolicy::EveryN{1'000'000}};
  if (const auto role = core::testing::test_child_role()) {
    const auto [k, dir] = sweep_child(*role, kSetUp);
    // The catalog step reads the clock once its lock is held; the apply hook runs right after a
    // commit's step, and a flush ends with its step: the allocations fail in between.
    static std::atomic<std::uint64_t> now{kFirstTime};
    static std::atomic<bool> arm{false};
    static std::optional<core::testing::FailingAllocations> failing;
    static bool failed_any = false;
    const auto stop_failing = [] {
      if (!failing) return;
      failed_any = failing->failed_any();
      failing.reset();
    };
    RepositoryOptions options = options_in(dir);
    options.clock_ms = [k = k] {
      if (arm.exchange(false)) failing.emplace(k);
      return now.load();
    };
    options.apply_hook = stop_failing;
    auto opened = Repository::open(std::move(options));
    if (!opened) ::_exit(kSetUp);
    Repository& r = **opened;
    const auto at = snapshot::parse_snapshot_id(r.current_snapshot_id());
    if (!at) ::_exit(kSetUp);
    if (step == CatalogStep::Commit) {
      arm = true;
      if (!r.commit(std::vector{put_node(node(3))}, {}) || !r.get_node(3)) ::_exit(kCommitFailed);
    } else {
      if (!r.commit(std::vector{put_node(node(3))}, {}) || !r.get_node(3)) ::_exit(kCommitFailed);
      arm = true;
      try {
        if (!r.flush()) ::_exit(kCommitFailed);
      } catch (const std::bad_alloc&) {
      }
      stop_failing();
    }
    now = kNextTime;
    if (!r.commit(std::vector{put_node(node(4))}, {}) || !r.get_node(4) || !r.flush()) ::_exit(kCommitFailed);
    const Outcome placed = placement(r, *at + 1);
    ::_exit(placed == kPlaced && !failed_any ? kNoAllocationFailed : placed);
  }
  for (const std::uint64_t first_lsn : {std::uint64_t{1}, std::uint64_t{10'000'000}}) {
    SCOPED_TRACE("a log whose frame is lsn " + std::to_string(first_lsn));
    const fs::path pristine = pristine_log_at(first_lsn, node(1));
    auto outcomes = run_sweep(pristine, kNoAllocationFailed, {kPlaced, kNotPlaced},
                              [&](int outcome, const std::string&) {
      EXPECT_EQ(placement(reopen(), first_lsn + 1), outcome == kNotPlaced ? kNotPlaced : kPlaced);
      close();
    });
    ASSERT_TRUE(outcomes.has_value());
    // The sweep reached each side of the entry's joining the catalog.
    EXPECT_GT((*outcomes)[kNotPlaced], 0u);
    EXPECT_GT((*outcomes)[kPlaced], 0u);
  }
}

TEST_F(RepositoryLogFailureTest, ACatalogStepShortOfMemoryNeverPlacesLaterInstantsAtAnOlderPosition) {
  sweep_catalog_step(CatalogStep::Commit);
}

TEST_F(RepositoryLogFailureTest, AFlushShortOfMemoryNeverPlacesLaterInstantsAtAnOlderPosition) {
  sweep_catalog_step(CatalogStep::Flush);
}

}  // namespace
}  // namespace storage::repo
