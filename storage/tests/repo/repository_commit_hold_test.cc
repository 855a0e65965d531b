// What holds commits after an open that cut a torn log tail: only a file that a later open reads
// and that still names a cut position. Something other than a file in the journal's place (a
// directory holding a file, an empty directory, a FIFO) is never read as a journal, so once the
// catalog file is rewritten commits go on; a directory where the catalog's temporary file goes
// keeps the catalog file from being rewritten, so commits wait, writing nothing, until it goes.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/testing/log_capture.h"
#include "repo/repo_fixture.h"

namespace storage::repo {
namespace {

namespace fs = std::filesystem;
using namespace storage::graph::testing;
using namespace storage::repo::testing;
using storage::testing::read_file;

class RepositoryCommitHoldTest : public ClockedRepoFixture {
 protected:
  // What time travel answers at `t`: the node ids of the view at the id it gives, or nullopt when
  // it places no position there.
  static std::optional<std::vector<std::uint64_t>> nodes_as_of(const Repository& r, std::int64_t t) {
    auto id = r.snapshot_id_as_of(t);
    if (!id) {
      EXPECT_EQ(id.error().code, RepositoryErrc::SnapshotNotFound) << t;
      return std::nullopt;
    }
    auto view = r.view_at_snapshot(*id);
    EXPECT_TRUE(view.has_value()) << *id;
    if (!view) return std::nullopt;
    return view->sorted_node_ids();
  }
};

using Nodes = std::vector<std::uint64_t>;

// Sequence: nodes 1 to 3 committed at 1000, 2000 and 3000 and the store closed; 3 bytes cut off
// the log, so its last frame is torn; an obstacle beside the catalog; an open at 10000, which cuts
// the frame of node 3; nodes 4 and 5 committed at 11000 and 12000. Every answer of time travel is
// a state the store held at that instant (the lost node 3 never shows), in the run and after a
// restart.
TEST_F(RepositoryCommitHoldTest, ObstacleHoldsCommitsOnlyWhileALaterOpenWouldReadACutPosition) {
  struct Case {
    const char* name;
    fs::path (*where)(const fs::path& catalog);
    std::function<void(const fs::path&)> make;
    bool held;          // commits wait until the obstacle goes
    bool left_in_place;  // the obstacle is still there after the run
  };
  const auto journal = [](const fs::path& catalog) { return snapshot::catalog_journal_path(catalog); };
  const auto temp = [](const fs::path& catalog) { return snapshot::catalog_temp_path(catalog); };
  const auto directory_with_file = [](const fs::path& at) {
    fs::create_directories(at);
    storage::testing::write_file(at / "keep", storage::testing::bytes_of("x"));
  };
  const auto empty_directory = [](const fs::path& at) { fs::create_directories(at); };
  const auto fifo = [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); };
  const Case cases[] = {
      {"directory holding a file at the journal's path", journal, directory_with_file, false, true},
      {"empty directory at the journal's path", journal, empty_directory, false, false},
      {"FIFO at the journal's path", journal, fifo, false, false},
      {"directory holding a file at the temporary file's path", temp, directory_with_file, true, false},
  };
  const std::vector<std::pair<std::int64_t, std::optional<Nodes>>> answers = {
      {500, Nodes{}},        {1500, Nodes{1}},        {2500, std::nullopt}, {3500, std::nullopt},
      {10'500, std::nullopt}, {11'000, Nodes{1, 2, 4}}, {12'500, Nodes{1, 2, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    close();
    fs::remove_all(data_dir());
    now_ = 500;
    repo();
    for (std::uint64_t id = 1; id <= 3; ++id) ASSERT_TRUE(commit_at(id, 1000 * id).has_value());
    close();
    fs::resize_file(wal_path(), fs::file_size(wal_path()) - 3);
    const fs::path obstacle = c.where(catalog_file());
    fs::remove(obstacle);
    c.make(obstacle);

    core::testing::LogCapture logs;
    now_ = 10'000;
    Repository& r = reopen();
    EXPECT_EQ(r.sorted_node_ids(), (Nodes{1, 2}));
    EXPECT_EQ(r.current_snapshot_id(), "wal-lsn-2");
    if (c.held) {
      const auto log = read_file(wal_path());
      const auto catalog = read_file(catalog_file());
      auto refused = commit_at(4, 10'500);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().code, RepositoryErrc::Snapshot);
      EXPECT_TRUE(refused.error().commits_held);
      EXPECT_EQ(message(refused.error()), "Snapshot error: IO error: Is a directory");
      EXPECT_EQ(read_file(wal_path()), log);
      EXPECT_EQ(read_file(catalog_file()), catalog);
      EXPECT_EQ(r.sorted_node_ids(), (Nodes{1, 2}));
      const auto not_written = logs.with_message(
          "snapshot catalog file not written at open, its journal left as it was; the entries wait in memory for "
          "the next write");
      ASSERT_EQ(not_written.size(), 1u);
      EXPECT_EQ(not_written[0].fields["path"], catalog_file().string());
      EXPECT_EQ(not_written[0].fields["commits_held"], true);
      fs::remove_all(obstacle);
    } else {
      // The catalog file was written, and nothing says otherwise.
      bool said_unwritten = false;
      (void)logs.wait_until([&said_unwritten](const auto& events) {
        for (const auto& e : events) said_unwritten |= e.message.find("not written at open") != std::string::npos;
        return true;
      });
      EXPECT_FALSE(said_unwritten);
      EXPECT_EQ(logs.with_message("snapshot catalog journal's place holds something other than a file that cannot "
                                  "be removed; it is left as it is, and every catalog write rewrites the catalog "
                                  "file until it is gone")
                    .size(),
                c.left_in_place ? 1u : 0u);
    }
    auto fourth = commit_at(4, 11'000);
    ASSERT_TRUE(fourth.has_value()) << message(fourth.error());
    ASSERT_TRUE(commit_at(5, 12'000).has_value());
    EXPECT_EQ(r.sorted_node_ids(), (Nodes{1, 2, 4, 5}));
    for (const auto& [t, nodes] : answers) EXPECT_EQ(nodes_as_of(r, t), nodes) << t;

    close();
    now_ = 20'000;
    Repository& again = reopen();
    EXPECT_EQ(again.sorted_node_ids(), (Nodes{1, 2, 4, 5}));
    EXPECT_EQ(again.current_snapshot_id(), "wal-lsn-4");
    for (const auto& [t, nodes] : answers) EXPECT_EQ(nodes_as_of(again, t), nodes) << t;
    ASSERT_TRUE(commit_at(6, 21'000).has_value());
    EXPECT_EQ(nodes_as_of(again, 21'000), (Nodes{1, 2, 4, 5, 6}));
    if (c.left_in_place) {
      EXPECT_TRUE(fs::exists(obstacle / "keep"));
    } else {
      EXPECT_TRUE(!fs::exists(obstacle) || fs::is_regular_file(obstacle));
    }
  }
}

}  // namespace
}  // namespace storage::repo
