// Side files that are not regular files (a FIFO in the place of a file the open reads): the open
// never waits on one, and treats it as it treats damage of that file.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "repo/repo_fixture.h"
#include "storage/index/hnsw/index_file.h"

namespace storage::repo {
namespace {

namespace fs = std::filesystem;
using namespace storage::graph::testing;
using namespace storage::repo::testing;

constexpr int kTimeoutMs = 20'000;

// How an open ended in a child process: its exit code (0 opened, 1 refused), or -1 when it did not
// end within kTimeoutMs and was killed.
int open_in_child(const RepositoryOptions& options, const std::function<bool(Repository&)>& check) {
  const pid_t child = ::fork();
  if (child < 0) return -2;
  if (child == 0) {
    auto opened = Repository::open(options);
    if (!opened) ::_exit(1);
    const bool whole = check(**opened);
    opened->reset();  // joins the repository's threads before the child ends
    ::_exit(whole ? 0 : 3);
  }
  for (int waited = 0; waited < kTimeoutMs; waited += 10) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
    ::poll(nullptr, 0, 10);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return -1;
}

class RepositorySideFileTest : public RepoFixture {};

TEST_F(RepositorySideFileTest, FifoInPlaceOfASideFileIsDamageNotAWait) {
  index_file_changes_ = 1;
  const fs::path journal = snapshot::catalog_journal_path(catalog_file());
  const fs::path index_file = index::hnsw::index_file_path(wal_path());
  struct Case {
    const char* name;
    fs::path path;
    int exit_code;  // 0: the open succeeds and the graph is whole; 1: it fails, as for damage
  };
  const Case cases[] = {
      {"graph.hnsw", index_file, 0},
      {"catalog journal", journal, 0},
      {"catalog file", catalog_file(), 1},
      {"newest snapshot file", snapshot_dir() / "snapshot_3.archive", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_dir());
    for (std::uint64_t id = 1; id <= 3; ++id) commit_ok({put_node(node(id, {1.0f, float(id)}))});
    close();
    fs::create_directories(c.path.parent_path());
    fs::remove(c.path);
    ASSERT_EQ(::mkfifo(c.path.c_str(), 0644), 0);
    const int ended = open_in_child(options(), [](Repository& r) {
      return r.sorted_node_ids() == std::vector<std::uint64_t>{1, 2, 3} &&
             r.search_with_session(std::vector<float>{1.0f, 1.0f}, 3, nullptr).size() == 3 &&
             r.commit(std::vector{put_node(node(4))}, {}).has_value();
    });
    ASSERT_EQ(ended, c.exit_code);
    if (c.exit_code != 0) continue;
    // The child's commit replaced the FIFO; the next open reads what it wrote.
    Repository& r = reopen();
    EXPECT_EQ(r.sorted_node_ids(), (std::vector<std::uint64_t>{1, 2, 3, 4}));
    EXPECT_EQ(r.snapshot_id_as_of(std::numeric_limits<std::int64_t>::max()), "wal-lsn-4");
    close();
    if (c.path == journal) {
      EXPECT_FALSE(fs::is_fifo(journal));
    }
  }
}

}  // namespace
}  // namespace storage::repo
