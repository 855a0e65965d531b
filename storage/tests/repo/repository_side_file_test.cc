// Side files that are not regular files (a FIFO, or a directory, in the place of a file the open
// reads): the open never waits on one, and treats it as it treats damage of that file.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/testing/test_child.h"
#include "repo/repo_fixture.h"
#include "storage/index/hnsw/index_file.h"

namespace storage::repo {
namespace {

namespace fs = std::filesystem;
using namespace storage::graph::testing;
using namespace storage::repo::testing;

constexpr std::chrono::milliseconds kTimeout{20'000};

class RepositorySideFileTest : public RepoFixture {
 protected:
  // The child's part: opens the store in `dir` and checks that the graph is whole and takes a
  // commit. Ends the process: 0 when so, 1 when the open was refused, 3 when the graph was not
  // whole.
  [[noreturn]] void open_and_check(const fs::path& dir) {
    fs::remove_all(dir_.path());  // the child works in the parent's directory
    auto opened = Repository::open(options_in(dir));
    if (!opened) ::_exit(1);
    Repository& r = **opened;
    const bool whole = r.sorted_node_ids() == std::vector<std::uint64_t>{1, 2, 3} &&
                       r.search_with_session(std::vector<float>{1.0f, 1.0f}, 3, nullptr).size() == 3 &&
                       r.commit(std::vector{put_node(node(4))}, {}).has_value();
    opened->reset();  // joins the repository's threads before the child ends
    ::_exit(whole ? 0 : 3);
  }

  // How an open of the store ended in a child process: its exit code, or -1 when it did not end
  // within kTimeout and was killed.
  int open_in_child() {
    const pid_t child = core::testing::spawn_test_child(data_dir().string());
    if (child < 0) return -2;
    const auto status = core::testing::wait_for_test_child(child, kTimeout);
    if (!status) return -1;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -3;
  }
};

TEST_F(RepositorySideFileTest, FifoOrDirectoryInPlaceOfASideFileIsDamageNotAWait) {
  index_file_changes_ = 1;
  if (const auto role = core::testing::test_child_role()) open_and_check(*role);
  const fs::path journal = snapshot::catalog_journal_path(catalog_file());
  const fs::path index_file = index::hnsw::index_file_path(wal_path());
  const auto fifo = [](const fs::path& at) { return ::mkfifo(at.c_str(), 0644) == 0; };
  const auto directory = [](const fs::path& at) { return fs::create_directory(at); };
  struct Case {
    const char* name;
    fs::path path;
    std::function<bool(const fs::path&)> make;
    int exit_code;  // 0: the open succeeds and the graph is whole; 1: it fails, as for damage
  };
  const Case cases[] = {
      {"graph.hnsw", index_file, fifo, 0},
      {"catalog journal", journal, fifo, 0},
      {"catalog journal as a directory", journal, directory, 0},
      {"catalog file", catalog_file(), fifo, 1},
      {"newest snapshot file", snapshot_dir() / "snapshot_3.archive", fifo, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_dir());
    for (std::uint64_t id = 1; id <= 3; ++id) commit_ok({put_node(node(id, {1.0f, float(id)}))});
    close();
    fs::create_directories(c.path.parent_path());
    fs::remove(c.path);
    ASSERT_TRUE(c.make(c.path));
    ASSERT_EQ(open_in_child(), c.exit_code);
    if (c.exit_code != 0) continue;
    // The child's commit replaced what stood in the file's place; the next open reads what it
    // wrote.
    Repository& r = reopen();
    EXPECT_EQ(r.sorted_node_ids(), (std::vector<std::uint64_t>{1, 2, 3, 4}));
    EXPECT_EQ(r.snapshot_id_as_of(std::numeric_limits<std::int64_t>::max()), "wal-lsn-4");
    close();
    if (c.path == journal) {
      EXPECT_TRUE(!fs::exists(journal) || fs::is_regular_file(journal));
    }
  }
}

}  // namespace
}  // namespace storage::repo
