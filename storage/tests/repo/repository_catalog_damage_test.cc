// Damage to the snapshot catalog and its journal, a catalog of another store, and a log cut at a
// damaged frame, as the open meets them: the start fails, or time travel loses instants, but it
// never answers with a position older than the one current at the instant.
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
#include "storage/wal/wal_frame.h"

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
  std::expected<std::unique_ptr<Repository>, RepositoryError> try_open_at(const fs::path& dir) {
    RepositoryOptions options = RepositoryOptions::create(dir / "graph.wal", dir / "snapshots");
    options.wal = wal_options_;
    options.clock_ms = [this] { return now_; };
    return Repository::open(std::move(options));
  }
  // Opens the store in `dir` with the clock at `now_`.
  std::unique_ptr<Repository> open_at(const fs::path& dir) {
    auto opened = try_open_at(dir);
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : message(opened.error()));
    return opened ? std::move(*opened) : nullptr;
  }
  // Opens `dir` at `start_ms`, commits `commits` one-node batches (node ids from `first_id`), the
  // one of lsn i at `start_ms` + `step_ms` times i, and copies the data directory while the store
  // is still open, as a killed process leaves it: the catalog file holds the first two entries
  // (the first commit binds it to the log), the journal every later one. Then closes the store
  // cleanly: `dir` holds every entry in the catalog file.
  void write_store(const fs::path& dir, const fs::path& image, std::uint64_t commits = kCommits,
                   std::uint64_t step_ms = 1000, std::uint64_t first_id = 1, std::uint64_t start_ms = 0) {
    now_ = start_ms + 500;
    auto repo = open_at(dir);
    ASSERT_NE(repo, nullptr);
    for (std::uint64_t i = 1; i <= commits; ++i) {
      now_ = start_ms + step_ms * i;
      ASSERT_TRUE(repo->commit(std::vector{put_node(node(first_id + i - 1))}, {}).has_value());
    }
    fs::create_directories(image);
    for (const auto& file : fs::directory_iterator(dir)) {
      if (file.is_regular_file()) fs::copy(file.path(), image / file.path().filename());
    }
  }
  static fs::path catalog_in(const fs::path& dir) { return snapshot::catalog_path(dir / "graph.wal"); }
  static fs::path journal_in(const fs::path& dir) { return snapshot::catalog_journal_path(catalog_in(dir)); }
  static std::vector<snapshot::SnapshotCatalogEntry> entries_in(const fs::path& dir) {
    auto loaded = snapshot::SnapshotCatalog::load(catalog_in(dir));
    EXPECT_TRUE(loaded.has_value());
    return loaded ? loaded->entries() : std::vector<snapshot::SnapshotCatalogEntry>{};
  }
  // Each entry's instant finds that entry's snapshot id.
  static void expect_every_instant_answered(const Repository& repo, const std::vector<snapshot::SnapshotCatalogEntry>& truth) {
    for (const auto& e : truth) {
      EXPECT_EQ(repo.snapshot_id_as_of(static_cast<std::int64_t>(e.created_at_ms)), e.snapshot_id) << e.created_at_ms;
    }
  }
  static void expect_refused_as_damaged(const std::expected<std::unique_ptr<Repository>, RepositoryError>& opened) {
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().code, RepositoryErrc::Snapshot);
    ASSERT_TRUE(opened.error().snapshot.has_value());
    EXPECT_EQ(opened.error().snapshot->code, snapshot::SnapshotErrc::Deserialization);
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

// One flipped bit at any byte of a small catalog file fails the start as an undecodable catalog
// does; a start that went on would have to answer every recorded instant with its own position.
TEST_F(RepositoryCatalogDamageTest, FlippedBitOfTheCatalogFileFailsTheStart) {
  const fs::path store = dir_.path() / "store";
  write_store(store, dir_.path() / "killed", 5);
  const auto truth = entries_in(store);
  ASSERT_EQ(truth.size(), 6u);
  ASSERT_EQ(fs::file_size(journal_in(store)), 0u);
  const auto file = read_file(catalog_in(store));
  now_ = kReopenedAt;
  std::size_t started = 0;
  for (std::size_t at = 0; at < file.size(); ++at) {
    SCOPED_TRACE("byte " + std::to_string(at));
    auto damaged = file;
    damaged[at] ^= std::byte{static_cast<unsigned char>(1u << (at % 8))};
    write_file(catalog_in(store), damaged);
    auto opened = try_open_at(store);
    if (!opened) {
      expect_refused_as_damaged(opened);
      continue;
    }
    ++started;
    expect_every_instant_answered(**opened, truth);
  }
  EXPECT_EQ(started, 0u);
  write_file(catalog_in(store), file);
  auto repo = open_at(store);
  ASSERT_NE(repo, nullptr);
  expect_every_instant_answered(*repo, truth);
}

// A catalog file of the earlier version (the bare encoding: no header, checksum or frames) is
// read as before, and the open rewrites it in the current version, bound to the log.
TEST_F(RepositoryCatalogDamageTest, CatalogFileOfTheEarlierVersionIsReadAsBefore) {
  const fs::path store = dir_.path() / "store";
  write_store(store, dir_.path() / "killed", 5);
  const auto truth = entries_in(store);
  write_file(catalog_in(store), snapshot::SnapshotCatalog::encode(truth).value());
  now_ = kReopenedAt;
  auto repo = open_at(store);
  ASSERT_NE(repo, nullptr);
  expect_every_instant_answered(*repo, truth);
  const auto rewritten = snapshot::SnapshotCatalog::load(catalog_in(store));
  ASSERT_TRUE(rewritten.has_value());
  EXPECT_EQ(rewritten->file_binding().first.lsn, 1u);
  EXPECT_EQ(rewritten->file_binding().last.lsn, 5u);
  repo.reset();
  repo = open_at(store);
  ASSERT_NE(repo, nullptr);
  expect_every_instant_answered(*repo, truth);
}

// A catalog and its journal copied from another store, written at the same times (store Y made
// three commits for each of X's), are refused as a damaged catalog is, both ways and whether the
// store was stopped cleanly (every entry in the catalog file) or killed (most in the journal);
// without them the store starts.
TEST_F(RepositoryCatalogDamageTest, CatalogOfAnotherStoreFailsTheStart) {
  const fs::path x = dir_.path() / "x";
  const fs::path y = dir_.path() / "y";
  write_store(x, dir_.path() / "x-killed", 10, 3000, 1);
  write_store(y, dir_.path() / "y-killed", 30, 1000, 1001);
  struct Case {
    const char* name;
    fs::path from;
    fs::path into;
  };
  const Case cases[] = {
      {"x into y", x, y},
      {"y into x", y, x},
      {"x into y, killed", dir_.path() / "x-killed", dir_.path() / "y-killed"},
      {"y into x, killed", dir_.path() / "y-killed", dir_.path() / "x-killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path copy = dir_.path() / "copy";
    fs::remove_all(copy);
    fs::copy(c.into, copy);
    fs::copy_file(catalog_in(c.from), catalog_in(copy), fs::copy_options::overwrite_existing);
    fs::copy_file(journal_in(c.from), journal_in(copy), fs::copy_options::overwrite_existing);
    now_ = kReopenedAt;
    expect_refused_as_damaged(try_open_at(copy));
    fs::remove(catalog_in(copy));
    fs::remove(journal_in(copy));
    auto repo = open_at(copy);
    ASSERT_NE(repo, nullptr);
    EXPECT_EQ(repo->snapshot_id_as_of(static_cast<std::int64_t>(kReopenedAt)), repo->current_snapshot_id());
    EXPECT_FALSE(repo->snapshot_id_as_of(static_cast<std::int64_t>(kReopenedAt) - 1).has_value());
  }
}

// Under truncate_on_corruption a damaged frame in the middle of the log cuts the acknowledged
// commits from it on. Their entries go, and the instants at which they were current are not
// placed rather than answered with the older position left (the last entry kept is marked), for
// a store stopped cleanly and for a killed one alike; the marks survive a further open.
TEST_F(RepositoryCatalogDamageTest, LogCutAtADamagedFrameLeavesNoOlderAnswer) {
  const fs::path store = dir_.path() / "store";
  write_store(store, dir_.path() / "killed", 3, 1000, 1, 1'000'000);
  for (const fs::path& image : {store, dir_.path() / "killed"}) {
    SCOPED_TRACE(image.filename().string());
    const fs::path copy = dir_.path() / "copy";
    fs::remove_all(copy);
    fs::copy(image, copy);
    auto log = read_file(copy / "graph.wal");
    // Frame 2 starts after frame 1's header and payload; flip a byte of its payload.
    std::uint32_t first_len = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      first_len = (first_len << 8) | static_cast<std::uint32_t>(log[wal::WalFrame::kLenOffset + i]);
    }
    log[2 * wal::WalFrame::kHeaderSize + first_len + 3] ^= std::byte{0x20};
    write_file(copy / "graph.wal", log);
    wal_options_.truncate_on_corruption = true;
    now_ = 2'000'000;
    auto repo = open_at(copy);
    ASSERT_NE(repo, nullptr);
    EXPECT_EQ(repo->current_snapshot_id(), "wal-lsn-1");
    const auto answer = [&](std::int64_t t) -> std::string {
      auto id = repo->snapshot_id_as_of(t);
      return id ? *id : message(id.error());
    };
    const std::vector<std::pair<std::int64_t, std::string>> expected = {
        {1'000'500, "wal-lsn-0"},
        {1'001'500, "Snapshot not found: as-of-1001500"},
        {1'002'500, "Snapshot not found: as-of-1002500"},
        {1'003'500, "Snapshot not found: as-of-1003500"},
    };
    for (const auto& [t, id] : expected) EXPECT_EQ(answer(t), id) << t;
    now_ = 2'001'000;
    ASSERT_TRUE(repo->commit(std::vector{put_node(node(9))}, {}).has_value());
    EXPECT_EQ(answer(2'001'000), "wal-lsn-2");
    repo.reset();
    wal_options_.truncate_on_corruption = false;
    now_ = 3'000'000;
    repo = open_at(copy);
    ASSERT_NE(repo, nullptr);
    for (const auto& [t, id] : expected) EXPECT_EQ(answer(t), id) << t;
    EXPECT_EQ(answer(2'001'000), "wal-lsn-2");
  }
}

}  // namespace
}  // namespace storage::repo
