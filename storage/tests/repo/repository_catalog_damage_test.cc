// Damage to the snapshot catalog's journal, as the open meets it: time travel may lose instants,
// but never answers with a position older than the one current at the instant.
#include <cstdint>
#include <optional>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "repo/repo_fixture.h"
#include "storage/snapshot/catalog_journal.h"

namespace storage::repo {
namespace {

namespace fs = std::filesystem;
using namespace storage::graph::testing;
using namespace storage::repo::testing;
using storage::testing::read_file;
using storage::testing::write_file;

constexpr std::uint64_t kCommits = 100;
constexpr std::uint64_t kReopenedAt = 1'000'000;

class RepositoryCatalogDamageTest : public RepoFixture {
 protected:
  // Opens the store in `dir` with the clock at `now_`.
  std::unique_ptr<Repository> open_at(const fs::path& dir) {
    RepositoryOptions options = RepositoryOptions::create(dir / "graph.wal", dir / "snapshots");
    options.clock_ms = [this] { return now_; };
    auto opened = Repository::open(std::move(options));
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : message(opened.error()));
    return opened ? std::move(*opened) : nullptr;
  }
  // Opens `dir` at 500 ms, commits one-node batches at 1000 ms times their lsn, and copies the data
  // directory while the store is still open, as a killed process leaves it: the catalog file
  // holds the first two entries (the first commit binds it to the log), the journal every later
  // one.
  void write_store(const fs::path& dir, const fs::path& image) {
    now_ = 500;
    auto repo = open_at(dir);
    ASSERT_NE(repo, nullptr);
    for (std::uint64_t id = 1; id <= kCommits; ++id) {
      now_ = 1000 * id;
      ASSERT_TRUE(repo->commit(std::vector{put_node(node(id))}, {}).has_value());
    }
    fs::create_directories(image);
    for (const auto& file : fs::directory_iterator(dir)) {
      if (file.is_regular_file()) fs::copy(file.path(), image / file.path().filename());
    }
  }
  static fs::path journal_in(const fs::path& dir) {
    return snapshot::catalog_journal_path(snapshot::catalog_path(dir / "graph.wal"));
  }

  std::uint64_t now_ = 0;
};

// Each kind of damage costs instants, which answer SnapshotNotFound; every instant that is still
// answered gets the position the undamaged files give it.
TEST_F(RepositoryCatalogDamageTest, DamagedJournalNeverAnswersWithAnOlderPosition) {
  const fs::path image = dir_.path() / "image";
  const fs::path other_image = dir_.path() / "other-image";
  write_store(dir_.path() / "store", image);
  write_store(dir_.path() / "other", other_image);
  const auto truth = snapshot::SnapshotCatalog::load(snapshot::catalog_path(image / "graph.wal"));
  ASSERT_TRUE(truth.has_value());
  ASSERT_EQ(truth->entries().size(), kCommits + 1);
  const auto journal = read_file(journal_in(image));

  struct Case {
    const char* name;
    std::vector<std::byte> journal;
    std::size_t not_placed;  // of the instants of the 101 entries
  };
  auto flipped = journal;
  flipped[snapshot::catalog_journal::kHeaderSize + 49 * snapshot::catalog_journal::kRecordSize + 9] ^= std::byte{0x04};
  const Case cases[] = {
      // Lsn 50's record: from lsn 49's time until lsn 51's, the position is unknown.
      {"bit flipped in record 50", flipped, 2},
      // Nothing places an instant between the catalog file's last entry and the open.
      {"cut to 0 bytes", {}, kCommits},
      {"cut to 8 bytes", std::vector<std::byte>(journal.begin(), journal.begin() + 8), kCommits},
      // The same lsns and times, but another catalog's.
      {"copied from another store", read_file(journal_in(other_image)), kCommits},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path copy = dir_.path() / "copy";
    fs::remove_all(copy);
    fs::copy(image, copy);
    write_file(journal_in(copy), c.journal);
    now_ = kReopenedAt;
    auto repo = open_at(copy);
    ASSERT_NE(repo, nullptr);
    EXPECT_EQ(repo->current_snapshot_id(), "wal-lsn-" + std::to_string(kCommits));
    std::size_t answered = 0;
    std::size_t not_placed = 0;
    for (const auto& e : truth->entries()) {
      const auto t = static_cast<std::int64_t>(e.created_at_ms);
      const auto want = snapshot::SnapshotCatalog::entry_as_of(truth->entries(), t);
      auto got = repo->snapshot_id_as_of(t);
      if (!got) {
        EXPECT_EQ(got.error().code, RepositoryErrc::SnapshotNotFound);
        ++not_placed;
        continue;
      }
      ++answered;
      EXPECT_EQ(*got, want->snapshot_id) << t;
    }
    EXPECT_EQ(not_placed, c.not_placed);
    EXPECT_EQ(answered + not_placed, kCommits + 1);
    EXPECT_EQ(repo->snapshot_id_as_of(static_cast<std::int64_t>(kReopenedAt)), "wal-lsn-" + std::to_string(kCommits));
    // What the open wrote keeps the same answers after another open.
    const auto answer = [&](std::int64_t t) -> std::optional<std::string> {
      auto id = repo->snapshot_id_as_of(t);
      return id ? std::optional(*id) : std::nullopt;
    };
    std::vector<std::optional<std::string>> before;
    for (const auto& e : truth->entries()) before.push_back(answer(static_cast<std::int64_t>(e.created_at_ms)));
    repo.reset();
    repo = open_at(copy);
    ASSERT_NE(repo, nullptr);
    for (std::size_t i = 0; i < before.size(); ++i) {
      EXPECT_EQ(answer(static_cast<std::int64_t>(truth->entries()[i].created_at_ms)), before[i]);
    }
  }
}

}  // namespace
}  // namespace storage::repo
