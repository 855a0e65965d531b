// A repository closed by the exit handlers, after the main thread's thread-local objects are gone.
#include "storage/repo/repository.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#include <unistd.h>

#include <gtest/gtest.h>

#include "graph/graph_builders.h"
#include "storage/snapshot/file_names.h"
#include "testing/temp_dir.h"

namespace storage::repo {
namespace {

namespace fs = std::filesystem;
using namespace storage::graph::testing;

// A repository owned by a static object. Its close folds the catalog journal (which the commits
// filled) into the catalog file, and so encodes archives on the exiting thread; the owner checks
// afterwards that the journal was emptied, and ends the process with code 3 when it was not.
struct StaticRepository {
  storage::testing::TempDir dir;
  std::unique_ptr<Repository> repo;

  ~StaticRepository() {
    const fs::path wal_path = dir.path() / "graph.wal";
    repo.reset();
    std::error_code ec;
    const auto journal = fs::file_size(snapshot::catalog_journal_path(snapshot::catalog_path(wal_path)), ec);
    if (ec || journal != 0) _exit(3);
  }
};

[[noreturn]] void exit_with_an_open_repository() {
  static StaticRepository owner;  // made after the thread's first encoding, destroyed after it
  auto opened = Repository::open(
      RepositoryOptions::create(owner.dir.path() / "graph.wal", owner.dir.path() / "snapshots"));
  if (!opened) _exit(4);
  owner.repo = std::move(*opened);
  for (std::uint64_t id = 1; id <= 3; ++id) {
    const graph::GraphMutation put{wal::PutNode{node(id)}};
    if (!owner.repo->commit(std::span(&put, 1), {})) _exit(5);
  }
  std::exit(0);
}

TEST(RepositoryExitTest, RepositoryClosedAfterTheThreadLocalsOfItsThreadFoldsItsCatalog) {
  // A fresh process, so that the thread's encoding state is made by this test alone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_with_an_open_repository(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace storage::repo
