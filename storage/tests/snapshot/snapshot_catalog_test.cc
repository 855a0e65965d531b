#include "storage/snapshot/snapshot_catalog.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "snapshot/catalog_format.h"
#include "storage/archive/archive_format.h"
#include "storage/snapshot/catalog_journal.h"
#include "storage/snapshot/file_names.h"
#include "testing/temp_dir.h"
#include "wal/crc32.h"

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
// bytes and rewrites the catalog file with every entry instead. What failed the write here, a
// directory holding a file in the journal's place, is left as it is and holds nothing back: every
// write rewrites the catalog file while it stands, and once it is gone the journal starts again.
TEST_F(SnapshotCatalogTest, FailedJournalWriteIsRepairedByTheNextWrite) {
  SnapshotCatalog catalog = write_entries(1);
  const fs::path journal = catalog_journal_path(path_);
  block_with_directory(journal);
  const auto failed = catalog.record(2, 2000);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, SnapshotErrc::Io);
  EXPECT_TRUE(catalog.has_unwritten());
  EXPECT_TRUE(catalog.next_write_rewrites());

  ASSERT_TRUE(catalog.write_unwritten().has_value());
  EXPECT_FALSE(catalog.has_unwritten());
  EXPECT_EQ(SnapshotCatalog::decode(read_file(path_)), (std::vector{entry(1, 1000), entry(2, 2000)}));
  EXPECT_TRUE(fs::exists(journal / "keep"));
  EXPECT_EQ(catalog.record(3, 3000), true);
  EXPECT_EQ(SnapshotCatalog::decode(read_file(path_)),
            (std::vector{entry(1, 1000), entry(2, 2000), entry(3, 3000)}));

  fs::remove_all(journal);
  EXPECT_EQ(catalog.record(4, 4000), true);  // a rewrite, which finds the place free
  EXPECT_FALSE(catalog.next_write_rewrites());
  EXPECT_EQ(catalog.record(5, 5000), true);
  EXPECT_TRUE(fs::is_regular_file(journal));
  EXPECT_EQ(catalog.journal_records(), 1u);
  EXPECT_EQ(reopen().entries(),
            (std::vector{entry(1, 1000), entry(2, 2000), entry(3, 3000), entry(4, 4000), entry(5, 5000)}));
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
// (an empty file included), and a flip of any bit of any byte, header, ids, padding, entries and
// root alike (the checksum covers the whole file).
TEST_F(SnapshotCatalogTest, DamagedFileIsRefused) {
  SnapshotCatalog catalog = reopen();
  catalog.bind_to_log({{1, 0x1111}, {3, 0x3333}});
  for (std::uint64_t lsn = 1; lsn <= 3; ++lsn) ASSERT_EQ(catalog.record(lsn, lsn * 1000), true);
  ASSERT_TRUE(catalog.drop_entries_after(2));  // one unplaced lsn in the header
  ASSERT_TRUE(catalog.compact().has_value());
  const auto whole = read_file(path_);
  for (std::size_t length = 0; length < whole.size(); ++length) {
    SCOPED_TRACE("cut at " + std::to_string(length));
    write_file(path_, std::vector<std::byte>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length)));
    EXPECT_EQ(load_error(), SnapshotErrc::Deserialization);
  }
  for (std::size_t at = 0; at < whole.size(); ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      SCOPED_TRACE("bit " + std::to_string(bit) + " of byte " + std::to_string(at));
      auto damaged = whole;
      damaged[at] ^= std::byte{static_cast<unsigned char>(1u << bit)};
      write_file(path_, damaged);
      EXPECT_EQ(load_error(), SnapshotErrc::Deserialization);
    }
  }
}

// The header holds the documented fields, the checksum covers every byte after it, and the
// encoding after the header is the bare catalog a reader of the bare format decodes.
TEST_F(SnapshotCatalogTest, HeaderNamesTheLogAndChecksumsTheWholeFile) {
  namespace format = catalog_format;
  SnapshotCatalog catalog = reopen();
  const LogBinding binding{{1, 0xA1B2C3D4}, {4, 0x0F1E2D3C}};
  catalog.bind_to_log(binding);
  for (std::uint64_t lsn = 1; lsn <= 5; ++lsn) ASSERT_EQ(catalog.record(lsn, lsn * 1000), true);
  ASSERT_TRUE(catalog.drop_entries_after(4));
  ASSERT_TRUE(catalog.compact().has_value());
  const auto file = read_file(path_);
  ASSERT_GE(file.size(), format::kHeaderUnplaced + 8);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.data()), 8), "ocatlg04");
  EXPECT_EQ(archive::load<std::uint32_t>(file, format::kHeaderCrc),
            wal::crc32(std::span(file).subspan(format::kHeaderUnplacedCount)));
  EXPECT_EQ(archive::load<std::uint32_t>(file, format::kHeaderUnplacedCount), 1u);
  EXPECT_NE(archive::load<std::uint64_t>(file, format::kHeaderCatalogId), 0u);
  EXPECT_EQ(archive::load<std::uint64_t>(file, format::kHeaderFirstLsn), 1u);
  EXPECT_EQ(archive::load<std::uint64_t>(file, format::kHeaderLastLsn), 4u);
  EXPECT_EQ(archive::load<std::uint32_t>(file, format::kHeaderFirstCrc), 0xA1B2C3D4u);
  EXPECT_EQ(archive::load<std::uint32_t>(file, format::kHeaderLastCrc), 0x0F1E2D3Cu);
  EXPECT_EQ(archive::load<std::uint64_t>(file, format::kHeaderUnplaced), 4u);
  const std::vector kept{entry(1, 1000), entry(2, 2000), entry(3, 3000), entry(4, 4000)};
  EXPECT_EQ(SnapshotCatalog::decode(std::span(file).subspan(format::kHeaderUnplaced + 8)), kept);
  EXPECT_EQ(SnapshotCatalog::decode(file), kept);  // the bare format's reader, from the root

  const SnapshotCatalog loaded = reopen();
  EXPECT_EQ(loaded.file_binding(), binding);
  EXPECT_TRUE(loaded.entries().back().unplaced_after);
}

// A file of the second version (a checksum of its header alone, no frames named) is read with its
// identity and marks, names no frame, and the next write rewrites it in the current version.
TEST_F(SnapshotCatalogTest, SecondVersionFileIsReadAndRewritten) {
  namespace format = catalog_format;
  const std::vector<SnapshotCatalogEntry> entries{entry(1, 1000), entry(2, 2000), entry(3, 3000)};
  std::vector<std::byte> file(format::kHeaderV2Unplaced + 8 + format::kHeaderV2Trailer);
  std::copy(format::kHeaderMagicV2.begin(), format::kHeaderMagicV2.end(), file.begin());
  archive::store<std::uint64_t>(file, format::kHeaderV2CatalogId, 0x1122334455667788);
  archive::store<std::uint32_t>(file, format::kHeaderV2UnplacedCount, 1);
  archive::store<std::uint64_t>(file, format::kHeaderV2Unplaced, 2);
  const std::size_t crc_at = format::kHeaderV2Unplaced + 8;
  archive::store<std::uint32_t>(file, crc_at, wal::crc32(std::span(file).first(crc_at)));
  const auto body = SnapshotCatalog::encode(entries).value();
  file.insert(file.end(), body.begin(), body.end());
  write_file(path_, file);
  // Its journal, which names its identity, is read beside it.
  const auto header = catalog_journal::encode_header({0x1122334455667788, 3, 3});
  std::vector<std::byte> journal(header.begin(), header.end());
  const auto record = catalog_journal::encode_record({4, 4000});
  journal.insert(journal.end(), record.begin(), record.end());
  write_file(catalog_journal_path(path_), journal);

  SnapshotCatalog catalog = reopen();
  const std::vector read{entry(1, 1000), SnapshotCatalogEntry{"wal-lsn-2", 2, 2000, true}, entry(3, 3000), entry(4, 4000)};
  EXPECT_EQ(catalog.entries(), read);
  EXPECT_EQ(catalog.file_binding(), LogBinding{});
  EXPECT_TRUE(catalog.has_unwritten());
  ASSERT_TRUE(catalog.write_unwritten().has_value());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(read_file(path_).data()), 8), "ocatlg04");
  EXPECT_EQ(reopen().entries(), read);
}

// A file of the third version holds the CRC-32 of the frames' plaintext payloads where the current
// one holds the frames' own checksums: it is read with its stamps marked as such, they are never
// written again, and the next write rewrites the file in the current version, naming the frames
// the log binds it to.
TEST_F(SnapshotCatalogTest, ThirdVersionFileIsReadWithPlaintextStampsAndRewritten) {
  namespace format = catalog_format;
  const LogBinding plaintext_stamps{{1, 0x1111}, {3, 0x3333}, wal::StampForm::Plaintext};
  const std::vector entries{entry(1, 1000), entry(2, 2000), entry(3, 3000)};
  {
    SnapshotCatalog catalog = reopen();
    catalog.bind_to_log({plaintext_stamps.first, plaintext_stamps.last});
    for (const auto& e : entries) ASSERT_EQ(catalog.record(e.lsn, e.created_at_ms), true);
    ASSERT_TRUE(catalog.compact().has_value());
  }
  auto file = read_file(path_);
  std::copy(format::kHeaderMagicV3.begin(), format::kHeaderMagicV3.end(), file.begin());
  archive::store<std::uint32_t>(file, format::kHeaderCrc, wal::crc32(std::span(file).subspan(format::kHeaderUnplacedCount)));
  write_file(path_, file);

  SnapshotCatalog catalog = reopen();
  EXPECT_EQ(catalog.entries(), entries);
  EXPECT_EQ(catalog.file_binding(), plaintext_stamps);
  EXPECT_TRUE(catalog.has_unwritten());
  ASSERT_TRUE(catalog.write_unwritten().has_value());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(read_file(path_).data()), 8), "ocatlg04");
  EXPECT_EQ(reopen().file_binding(), LogBinding{});  // no plaintext stamp was carried over
  const LogBinding stored{{1, 0xAAAA}, {3, 0xCCCC}};
  catalog.bind_to_log(stored);
  ASSERT_TRUE(catalog.persist().has_value());
  EXPECT_EQ(reopen().file_binding(), stored);
  EXPECT_EQ(reopen().entries(), entries);
}

// Positions past the log's end that the files name (entries, or the frame the catalog file is
// bound to) hold the log's next frames back until a rewrite removes them from the files; a rewrite
// that fails keeps the hold.
TEST_F(SnapshotCatalogTest, PositionsPastTheLogEndHoldFramesUntilARewriteRemovesThem) {
  struct Case {
    const char* name;
    std::uint64_t entries;  // lsns 1 to this one
    std::uint64_t bound;    // the last frame the catalog file names
    std::uint64_t log_end;
    bool held;
  };
  const Case cases[] = {
      {"entries past the end", 5, 5, 3, true},
      {"only the bound frame past the end", 3, 5, 4, true},
      {"nothing past the end", 3, 3, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path_);
    {
      SnapshotCatalog catalog = reopen();
      catalog.bind_to_log({{1, 0x11}, {c.bound, 0x55}});
      for (std::uint64_t lsn = 1; lsn <= c.entries; ++lsn) ASSERT_EQ(catalog.record(lsn, lsn * 1000), true);
      ASSERT_TRUE(catalog.compact().has_value());
    }
    SnapshotCatalog catalog = reopen();
    EXPECT_EQ(catalog.drop_entries_after(c.log_end), c.held);
    EXPECT_EQ(catalog.names_past_log_end(), c.held);
    if (!c.held) continue;
    block_with_directory(temp_);
    const auto failed = catalog.clear_past_log_end();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, SnapshotErrc::Io);
    EXPECT_TRUE(catalog.names_past_log_end());
    fs::remove_all(temp_);
    ASSERT_TRUE(catalog.clear_past_log_end().has_value());
    EXPECT_FALSE(catalog.names_past_log_end());
    const SnapshotCatalog rewritten = reopen();
    EXPECT_LE(rewritten.entries().back().lsn, c.log_end);
    EXPECT_LE(rewritten.file_binding().last.lsn, c.log_end);
    EXPECT_LE(rewritten.file_binding().first.lsn, c.log_end);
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

// Dropped entries stay dropped, and the last entry kept is marked: when position 10 stopped being
// current is known, when 6 did is not any more.
TEST_F(SnapshotCatalogTest, DroppedEntriesStayDroppedAfterPersist) {
  SnapshotCatalog catalog(path_, {entry(3, 1), entry(6, 2), entry(10, 3)});
  EXPECT_TRUE(catalog.drop_entries_after(6));
  EXPECT_FALSE(catalog.drop_entries_after(6));
  ASSERT_TRUE(catalog.persist().has_value());
  const std::vector kept{entry(3, 1), SnapshotCatalogEntry{"wal-lsn-6", 6, 2, true}};
  EXPECT_EQ(reopen().entries(), kept);
  EXPECT_EQ(catalog.record(6, 9), false);
}

// Dropping entries past the log's end marks the last entry kept, except when the only entry
// dropped is the journal's last record, one past the end: a record written ahead of a frame that
// never reached the log, whose entry before it stayed current until the process ended.
TEST_F(SnapshotCatalogTest, DroppingEntriesMarksTheLastKeptUnlessOnlyARecordWrittenAheadWent) {
  constexpr std::uint64_t kLsns[] = {1, 2, 3, 4, 6};
  struct Case {
    const char* name;
    std::size_t in_file;  // the first entries, in the catalog file; the rest in the journal
    std::uint64_t log_end;
    std::size_t kept;
    bool marked;
  };
  const Case cases[] = {
      {"journal's last record, one past the end", 2, 5, 4, false},
      {"journal's last record, two past the end", 2, 4, 4, true},
      {"two journal records", 2, 3, 3, true},
      {"the catalog file's last entry, one past the end", 5, 5, 4, true},
      {"nothing past the end", 2, 6, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path_);
    fs::remove_all(catalog_journal_path(path_));
    {
      SnapshotCatalog catalog = reopen();
      for (std::size_t i = 0; i < std::size(kLsns); ++i) {
        ASSERT_EQ(catalog.record(kLsns[i], kLsns[i] * 1000), true);
        if (i + 1 == c.in_file) {
          ASSERT_TRUE(catalog.compact().has_value());
        }
      }
    }
    SnapshotCatalog catalog = reopen();
    EXPECT_EQ(catalog.drop_entries_after(c.log_end), c.kept < std::size(kLsns));
    ASSERT_EQ(catalog.entries().size(), c.kept);
    EXPECT_EQ(catalog.entries().back().unplaced_after, c.marked);
    ASSERT_TRUE(catalog.write_unwritten().has_value());
    EXPECT_EQ(reopen().entries(), catalog.entries());
  }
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
