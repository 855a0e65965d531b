#include "storage/snapshot/snapshot_catalog.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/snapshot/file_names.h"
#include "testing/temp_dir.h"

namespace storage::snapshot {
namespace {

namespace fs = std::filesystem;
using storage::testing::bytes_of;
using storage::testing::read_file;
using storage::testing::write_file;

SnapshotCatalogEntry entry(std::uint64_t lsn, std::uint64_t at_ms) {
  return SnapshotCatalogEntry{"wal-lsn-" + std::to_string(lsn), lsn, at_ms};
}

// A catalog beside "graph.wal" in a fresh directory.
class SnapshotCatalogTest : public ::testing::Test {
 protected:
  SnapshotCatalog reopen() {
    auto loaded = SnapshotCatalog::load(path_);
    EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : message(loaded.error()));
    return loaded ? std::move(*loaded) : SnapshotCatalog(path_);
  }
  SnapshotErrc load_error() {
    auto loaded = SnapshotCatalog::load(path_);
    EXPECT_FALSE(loaded.has_value());
    return loaded ? SnapshotErrc{} : loaded.error().code;
  }
  // Records lsns 1..n at times 1000, 2000, ..., folds the journal into the catalog file and returns
  // the catalog.
  SnapshotCatalog write_entries(std::uint64_t n) {
    SnapshotCatalog catalog = reopen();
    for (std::uint64_t lsn = 1; lsn <= n; ++lsn) EXPECT_EQ(catalog.record(lsn, lsn * 1000), true);
    EXPECT_TRUE(catalog.compact().has_value());
    return catalog;
  }
  // A directory with a file in it, which neither a write nor a rename can replace.
  static void block_with_directory(const fs::path& at) {
    fs::create_directories(at);
    write_file(at / "keep", bytes_of("x"));
  }

  storage::testing::TempDir dir_;
  const fs::path path_ = catalog_path(dir_.path() / "graph.wal");
  const fs::path temp_ = catalog_temp_path(path_);
};

TEST_F(SnapshotCatalogTest, AbsentFileLoadsEmptyAndTheFirstRecordCreatesIt) {
  SnapshotCatalog catalog = reopen();
  EXPECT_TRUE(catalog.entries().empty());
  EXPECT_EQ(catalog.path(), path_);
  EXPECT_FALSE(fs::exists(path_));

  EXPECT_EQ(catalog.record(0, 1234), true);
  EXPECT_EQ(reopen().entries(), (std::vector{entry(0, 1234)}));
  EXPECT_FALSE(fs::exists(temp_));
}

TEST_F(SnapshotCatalogTest, RecordsOnlyNewerLsnsAndLeavesTheFileAloneOtherwise) {
  SnapshotCatalog catalog = reopen();
  EXPECT_EQ(catalog.record(5, 1000), true);
  EXPECT_EQ(catalog.record(5, 1500), false);
  EXPECT_EQ(catalog.record(7, 2000), true);
  const auto sentinel = bytes_of("not rewritten");
  write_file(path_, sentinel);
  EXPECT_EQ(catalog.record(5, 3000), false);
  EXPECT_EQ(catalog.record(7, 3000), false);
  EXPECT_EQ(read_file(path_), sentinel);
  EXPECT_EQ(catalog.entries(), (std::vector{entry(5, 1000), entry(7, 2000)}));
}

TEST_F(SnapshotCatalogTest, RecordCreatesMissingDirectories) {
  const fs::path nested = dir_.path() / "a" / "b" / "graph.snapshot_catalog.archive";
  SnapshotCatalog catalog(nested);
  EXPECT_EQ(catalog.record(3, 1), true);
  EXPECT_EQ(SnapshotCatalog::load(nested)->entries(), (std::vector{entry(3, 1)}));
}

TEST_F(SnapshotCatalogTest, CatalogWithoutPathWritesNothing) {
  SnapshotCatalog catalog(std::nullopt);
  EXPECT_EQ(catalog.record(3, 1), true);
  EXPECT_TRUE(catalog.persist().has_value());
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

// A rewrite that fails (the temporary file cannot be created, or the rename cannot replace the
// catalog) keeps every entry in memory and the old file whole; the journal still holds the entries
// recorded since, and the next rewrite writes them all.
TEST_F(SnapshotCatalogTest, FailedPersistKeepsTheEntryAndTheOldFile) {
  struct Case {
    const char* name;
    fs::path blocked;
  };
  const Case cases[] = {{"temporary file blocked", temp_}, {"rename blocked", path_}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path_);
    fs::remove_all(temp_);
    fs::remove_all(catalog_journal_path(path_));
    SnapshotCatalog catalog = write_entries(1);
    const auto before = read_file(path_);
    EXPECT_EQ(catalog.record(2, 2000), true);
    if (c.blocked == path_) fs::remove(path_);
    block_with_directory(c.blocked);

    const auto failed = catalog.persist();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, SnapshotErrc::Io);
    EXPECT_EQ(catalog.entries(), (std::vector{entry(1, 1000), entry(2, 2000)}));
    if (c.blocked == temp_) {
      EXPECT_EQ(read_file(path_), before);
      EXPECT_EQ(reopen().entries(), (std::vector{entry(1, 1000), entry(2, 2000)}));
    }

    fs::remove_all(c.blocked);
    EXPECT_EQ(catalog.record(3, 3000), true);
    ASSERT_TRUE(catalog.persist().has_value());
    EXPECT_EQ(catalog.journal_records(), 0u);
    EXPECT_EQ(SnapshotCatalog::decode(read_file(path_)), (std::vector{entry(1, 1000), entry(2, 2000), entry(3, 3000)}));
  }
}

// A journal write that fails keeps the entry in memory; the next write cannot trust the journal's
// bytes and rewrites the catalog file with every entry instead.
TEST_F(SnapshotCatalogTest, FailedJournalWriteIsRepairedByTheNextWrite) {
  SnapshotCatalog catalog = write_entries(1);
  block_with_directory(catalog_journal_path(path_));
  const auto failed = catalog.record(2, 2000);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, SnapshotErrc::Io);
  EXPECT_TRUE(catalog.has_unwritten());
  EXPECT_FALSE(catalog.write_unwritten().has_value());

  fs::remove_all(catalog_journal_path(path_));
  ASSERT_TRUE(catalog.write_unwritten().has_value());
  EXPECT_FALSE(catalog.has_unwritten());
  EXPECT_EQ(SnapshotCatalog::decode(read_file(path_)), (std::vector{entry(1, 1000), entry(2, 2000)}));
  EXPECT_EQ(catalog.record(3, 3000), true);
  EXPECT_EQ(reopen().entries(), (std::vector{entry(1, 1000), entry(2, 2000), entry(3, 3000)}));
}

TEST_F(SnapshotCatalogTest, TemporaryFileLeftBehindIsIgnoredAndReplaced) {
  write_entries(2);
  write_file(temp_, bytes_of("half-written catalog"));
  SnapshotCatalog catalog = reopen();
  EXPECT_EQ(catalog.entries(), (std::vector{entry(1, 1000), entry(2, 2000)}));
  EXPECT_EQ(catalog.record(3, 3000), true);
  ASSERT_TRUE(catalog.compact().has_value());
  EXPECT_FALSE(fs::exists(temp_));
  EXPECT_EQ(reopen().entries().size(), 3u);
}

// A damaged catalog is refused with Deserialization, whatever the damage: every cut of the file
// (an empty file included), and a flip of any byte of the root or of an id's field.
TEST_F(SnapshotCatalogTest, DamagedFileIsRefused) {
  write_entries(3);
  const auto whole = read_file(path_);
  for (std::size_t length = 0; length < whole.size(); ++length) {
    SCOPED_TRACE("cut at " + std::to_string(length));
    write_file(path_, std::vector<std::byte>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length)));
    EXPECT_EQ(load_error(), SnapshotErrc::Deserialization);
  }
  const std::size_t root = whole.size() - 8;
  const std::size_t array = root - 3 * 24;
  std::vector<std::size_t> flips;
  for (std::size_t i = root; i < whole.size(); ++i) flips.push_back(i);
  for (std::size_t i = array; i < array + 8; ++i) flips.push_back(i);
  flips.push_back(0);  // 'w' ^ 0xFF is not UTF-8
  for (std::size_t at : flips) {
    SCOPED_TRACE("flip at " + std::to_string(at));
    auto damaged = whole;
    damaged[at] ^= std::byte{0xFF};
    write_file(path_, damaged);
    EXPECT_EQ(load_error(), SnapshotErrc::Deserialization);
  }
}

TEST_F(SnapshotCatalogTest, UnreadableFileIsAnIoError) {
  fs::create_directories(path_);
  EXPECT_EQ(load_error(), SnapshotErrc::Io);
}

// Only a missing file is an absent catalog. A path whose metadata cannot be read is an error, not
// an empty catalog that the next record would write over the history.
TEST_F(SnapshotCatalogTest, MetadataErrorsOtherThanAMissingFileAreIoErrors) {
  fs::create_symlink(path_.filename(), path_);  // a link to itself: ELOOP
  EXPECT_EQ(load_error(), SnapshotErrc::Io);
  fs::remove(path_);
  write_file(dir_.path() / "plain", {});
  auto below_a_file = SnapshotCatalog::load(dir_.path() / "plain" / path_.filename());  // ENOTDIR
  ASSERT_FALSE(below_a_file.has_value());
  EXPECT_EQ(below_a_file.error().code, SnapshotErrc::Io);
}

TEST_F(SnapshotCatalogTest, DroppedEntriesStayDroppedAfterPersist) {
  SnapshotCatalog catalog(path_, {entry(3, 1), entry(6, 2), entry(10, 3)});
  EXPECT_TRUE(catalog.drop_entries_after(6));
  EXPECT_FALSE(catalog.drop_entries_after(6));
  ASSERT_TRUE(catalog.persist().has_value());
  EXPECT_EQ(reopen().entries(), (std::vector{entry(3, 1), entry(6, 2)}));
  EXPECT_EQ(catalog.record(6, 9), false);
}

// Times never decrease: a clock set back, during the run or since the entries were written, stamps
// the new entry one millisecond after the last entry, through record and write_ahead alike.
TEST_F(SnapshotCatalogTest, TimeBelowTheLastEntryIsRaisedToIt) {
  SnapshotCatalog catalog = reopen();
  ASSERT_EQ(catalog.record(1, 5000), true);
  ASSERT_EQ(catalog.record(2, 3000), true);
  ASSERT_EQ(catalog.write_ahead(3, 4000), true);
  ASSERT_TRUE(catalog.adopt_ahead().has_value());
  ASSERT_EQ(catalog.record(4, 6000), true);
  EXPECT_EQ(catalog.entries(), (std::vector{entry(1, 5000), entry(2, 5001), entry(3, 5002), entry(4, 6000)}));
  catalog = reopen();
  ASSERT_EQ(catalog.record(5, 1000), true);
  ASSERT_EQ(catalog.record(6, 6001), true);
  EXPECT_EQ(reopen().entries(), (std::vector{entry(1, 5000), entry(2, 5001), entry(3, 5002), entry(4, 6000),
                                             entry(5, 6001), entry(6, 6001)}));
  EXPECT_EQ(SnapshotCatalog::entry_as_of(catalog.entries(), 6000)->lsn, 4u);
}

TEST(SnapshotClockTest, NowIsAfterTheEpoch) { EXPECT_GT(now_ms(), 1'600'000'000'000u); }

}  // namespace
}  // namespace storage::snapshot
