// The catalog's journal: its record format, the valid prefix a reader keeps, and crash tests that
// stop a run of records and rewrites at every file step and reload what the disk then holds.
#include "storage/snapshot/catalog_journal.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/snapshot/file_names.h"
#include "storage/snapshot/snapshot_catalog.h"
#include "testing/temp_dir.h"

namespace storage::snapshot {
namespace {

namespace fs = std::filesystem;
using catalog_journal::JournalRecord;
using storage::testing::bytes_of;
using storage::testing::read_file;
using storage::testing::write_file;

std::vector<std::byte> journal_of(const std::vector<JournalRecord>& records) {
  std::vector<std::byte> bytes(catalog_journal::kMagic.begin(), catalog_journal::kMagic.end());
  for (const JournalRecord& r : records) {
    const auto record = catalog_journal::encode_record(r);
    bytes.insert(bytes.end(), record.begin(), record.end());
  }
  return bytes;
}

SnapshotCatalogEntry entry(std::uint64_t lsn, std::uint64_t at_ms) {
  return SnapshotCatalogEntry{"wal-lsn-" + std::to_string(lsn), lsn, at_ms};
}

TEST(CatalogJournalFormatTest, RecordBytesAreLittleEndianWithMarkerAndChecksum) {
  const auto bytes = catalog_journal::encode_record({0x0102030405060708, 1000});
  const std::vector<std::byte> expected = {
      std::byte{0x08}, std::byte{0x07}, std::byte{0x06}, std::byte{0x05}, std::byte{0x04}, std::byte{0x03},
      std::byte{0x02}, std::byte{0x01}, std::byte{0xE8}, std::byte{0x03}, std::byte{0x00}, std::byte{0x00},
      std::byte{0x00}, std::byte{0x00}, std::byte{0x00}, std::byte{0x00}, std::byte{'J'},  std::byte{'R'},
      std::byte{'N'},  std::byte{'L'}};
  EXPECT_EQ(std::vector<std::byte>(bytes.begin(), bytes.begin() + 20), expected);
  // The checksum is CRC-32 of the first 20 bytes: 0 would be a zero-filled record's.
  EXPECT_NE(std::vector<std::byte>(bytes.begin() + 20, bytes.end()), std::vector<std::byte>(4, std::byte{0}));
  EXPECT_EQ(catalog_journal::read_prefix(journal_of({{0x0102030405060708, 1000}})).records,
            (std::vector<JournalRecord>{{0x0102030405060708, 1000}}));
}

// The valid prefix ends at the first record that is torn, zero-filled, damaged in any byte or does
// not raise the lsn; a missing or damaged header is an empty journal.
TEST(CatalogJournalFormatTest, ValidPrefixEndsAtTheFirstBadRecord) {
  const std::vector<JournalRecord> three = {{1, 1000}, {2, 2000}, {5, 3000}};
  const auto whole = journal_of(three);
  const std::size_t two = catalog_journal::kHeaderSize + 2 * catalog_journal::kRecordSize;
  for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const auto prefix = catalog_journal::read_prefix(std::span(whole).first(cut));
    const std::size_t records =
        cut < catalog_journal::kHeaderSize ? 0 : (cut - catalog_journal::kHeaderSize) / catalog_journal::kRecordSize;
    EXPECT_EQ(prefix.records, std::vector<JournalRecord>(three.begin(), three.begin() + records));
    EXPECT_EQ(prefix.valid_bytes, cut < catalog_journal::kHeaderSize
                                      ? 0
                                      : catalog_journal::kHeaderSize + records * catalog_journal::kRecordSize);
  }
  for (std::size_t at = two; at < whole.size(); ++at) {
    SCOPED_TRACE("flip at " + std::to_string(at));
    auto damaged = whole;
    damaged[at] ^= std::byte{0x01};
    const auto prefix = catalog_journal::read_prefix(damaged);
    EXPECT_EQ(prefix.records.size(), 2u);
    EXPECT_EQ(prefix.valid_bytes, two);
  }
  struct Case {
    const char* name;
    std::vector<std::byte> bytes;
    std::size_t records;
  };
  auto zero_tail = whole;
  zero_tail.resize(whole.size() + 4096);
  auto bad_magic = whole;
  bad_magic[7] = std::byte{'2'};
  const Case cases[] = {
      {"zero-filled tail", zero_tail, 3},
      {"repeated lsn", journal_of({{1, 1000}, {2, 2000}, {2, 2500}, {3, 3000}}), 2},
      {"lower lsn", journal_of({{4, 1000}, {3, 2000}}), 1},
      {"other version", bad_magic, 0},
      {"zeros only", std::vector<std::byte>(64), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(catalog_journal::read_prefix(c.bytes).records.size(), c.records);
  }
}

class CatalogJournalTest : public ::testing::Test {
 protected:
  SnapshotCatalog reopen(std::size_t min_journal_records = SnapshotCatalog::kMinJournalRecords) {
    auto loaded = SnapshotCatalog::load(path_, min_journal_records);
    EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : message(loaded.error()));
    return loaded ? std::move(*loaded) : SnapshotCatalog(path_);
  }

  storage::testing::TempDir dir_;
  const fs::path path_ = catalog_path(dir_.path() / "data" / "graph.wal");
  const fs::path journal_ = catalog_journal_path(path_);
};

// The first record creates the catalog file; later ones go to the journal and leave the catalog
// file alone, which stays a valid catalog of a prefix of the entries.
TEST_F(CatalogJournalTest, RecordsAppendToTheJournalAndLeaveTheCatalogFileAlone) {
  SnapshotCatalog catalog = reopen();
  EXPECT_EQ(catalog.record(0, 500), true);
  const auto file = read_file(path_);
  EXPECT_EQ(SnapshotCatalog::decode(file), (std::vector{entry(0, 500)}));
  for (std::uint64_t lsn = 1; lsn <= 5; ++lsn) EXPECT_EQ(catalog.record(lsn, lsn * 1000), true);
  EXPECT_EQ(read_file(path_), file);
  EXPECT_EQ(catalog.journal_records(), 5u);
  EXPECT_EQ(fs::file_size(journal_), catalog_journal::kHeaderSize + 5 * catalog_journal::kRecordSize);
  EXPECT_EQ(reopen().entries(), catalog.entries());

  // Compacting folds the journal into the file and empties it.
  ASSERT_TRUE(catalog.compact().has_value());
  EXPECT_EQ(fs::file_size(journal_), 0u);
  EXPECT_EQ(SnapshotCatalog::decode(read_file(path_)), catalog.entries());
  EXPECT_EQ(reopen().entries(), catalog.entries());
}

// The catalog file is rewritten once the journal holds as many records as the larger of the
// minimum and the file's own entry count, so the rewrites' cost per record stays bounded.
TEST_F(CatalogJournalTest, JournalIsFoldedIntoTheFileAtItsBound) {
  SnapshotCatalog catalog = reopen(4);
  std::vector<std::size_t> file_sizes;  // entries in the catalog file after each record
  for (std::uint64_t lsn = 0; lsn < 20; ++lsn) {
    ASSERT_EQ(catalog.record(lsn, 1000 + lsn), true);
    file_sizes.push_back(SnapshotCatalog::decode(read_file(path_))->size());
    ASSERT_EQ(reopen(4).entries(), catalog.entries());
  }
  // 0 creates the file; 4 records later (bound 4) it holds 5, 5 later 10, 10 later 20.
  EXPECT_EQ(file_sizes, (std::vector<std::size_t>{1, 1, 1, 1, 5, 5, 5, 5, 5, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 20}));
}

// A torn journal tail is dropped at load and cut by the next write, which the following load reads
// back; a journal that only repeats entries the file holds (a rewrite stopped before emptying it)
// adds nothing.
TEST_F(CatalogJournalTest, TornTailIsCutAndRepeatedRecordsAreSkipped) {
  SnapshotCatalog catalog = reopen();
  for (std::uint64_t lsn = 0; lsn <= 3; ++lsn) ASSERT_EQ(catalog.record(lsn, 1000 * (lsn + 1)), true);
  const auto journal = read_file(journal_);
  auto torn = journal;
  torn.resize(torn.size() - 5);
  catalog = SnapshotCatalog(std::nullopt);
  write_file(journal_, torn);
  catalog = reopen();
  EXPECT_EQ(catalog.entries(), (std::vector{entry(0, 1000), entry(1, 2000), entry(2, 3000)}));
  ASSERT_EQ(catalog.record(7, 9000), true);
  EXPECT_EQ(reopen().entries(), (std::vector{entry(0, 1000), entry(1, 2000), entry(2, 3000), entry(7, 9000)}));

  // A file that holds everything and a journal that repeats part of it.
  catalog = SnapshotCatalog(std::nullopt);
  ASSERT_TRUE(SnapshotCatalog(path_, {entry(0, 1000), entry(1, 2000), entry(2, 3000), entry(7, 9000)}).persist());
  write_file(journal_, journal_of({{1, 2000}, {2, 3000}}));
  catalog = reopen();
  EXPECT_EQ(catalog.entries(), (std::vector{entry(0, 1000), entry(1, 2000), entry(2, 3000), entry(7, 9000)}));
  ASSERT_EQ(catalog.record(8, 9500), true);
  EXPECT_EQ(reopen().entries().back(), entry(8, 9500));
}

// An entry written ahead of its log frame joins the catalog only when adopted. When its frame
// fails, its record is cut off the journal again, so a later entry for the same lsn is read back,
// not the dropped one.
TEST_F(CatalogJournalTest, EntryWrittenAheadJoinsOnlyWhenAdopted) {
  SnapshotCatalog catalog = reopen();
  ASSERT_EQ(catalog.record(0, 1000), true);
  ASSERT_EQ(catalog.write_ahead(1, 2000), true);
  EXPECT_EQ(catalog.entries(), (std::vector{entry(0, 1000)}));
  ASSERT_TRUE(catalog.adopt_ahead().has_value());
  EXPECT_EQ(catalog.entries(), (std::vector{entry(0, 1000), entry(1, 2000)}));
  EXPECT_FALSE(catalog.has_unwritten());

  const auto journal = read_file(journal_);
  ASSERT_EQ(catalog.write_ahead(2, 3000), true);
  EXPECT_EQ(reopen().entries().back(), entry(2, 3000));  // what a crash here leaves; the open trims it
  catalog.drop_ahead();
  EXPECT_EQ(catalog.entries().size(), 2u);
  EXPECT_EQ(read_file(journal_), journal);
  ASSERT_EQ(catalog.record(2, 4000), true);
  EXPECT_EQ(reopen().entries(), (std::vector{entry(0, 1000), entry(1, 2000), entry(2, 4000)}));
  ASSERT_EQ(catalog.write_ahead(3, 5000), true);
  ASSERT_TRUE(catalog.adopt_ahead().has_value());
  EXPECT_EQ(reopen().entries().back(), entry(3, 5000));
  // Not above the last entry: nothing is written.
  EXPECT_EQ(catalog.write_ahead(3, 6000), false);
  EXPECT_EQ(catalog.journal_records(), 3u);
}

// Only a missing journal is an empty one; any other error reading it fails the load.
TEST_F(CatalogJournalTest, UnreadableJournalIsAnIoError) {
  ASSERT_EQ(reopen().record(0, 1), true);
  fs::create_directories(journal_);
  auto loaded = SnapshotCatalog::load(path_);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().code, SnapshotErrc::Io);
}

// Crash test: records lsns 0..29 with a journal bound of 4, so that the run passes through journal
// appends, the journal's creation, rewrites at the bound and a final compaction. At every file
// step the files are copied, which is what a process killed there leaves (the page cache
// survives). Each copy must load, hold every entry whose record had returned (the same lsn and
// time as in the run), nothing the run did not record, and answer the time-travel lookup for every
// recorded instant as the run without a crash did at that many entries.
TEST_F(CatalogJournalTest, KilledAtEveryStepLosesNoRecordedEntry) {
  struct Stop {
    std::string step;
    std::size_t acknowledged;
    fs::path copy;
  };
  std::vector<Stop> stops;
  std::size_t acknowledged = 0;
  const fs::path data = path_.parent_path();
  SnapshotCatalog catalog = reopen(4);
  catalog.set_step_observer([&](std::string_view step) {
    const fs::path copy = dir_.path() / ("stop-" + std::to_string(stops.size()));
    fs::create_directories(copy);
    for (const auto& file : fs::directory_iterator(data)) fs::copy(file.path(), copy / file.path().filename());
    stops.push_back(Stop{std::string(step), acknowledged, copy});
  });
  std::vector<SnapshotCatalogEntry> run;
  for (std::uint64_t lsn = 0; lsn < 30; ++lsn) {
    const std::uint64_t at = 1'000 * (lsn + 1) + (lsn % 3 == 0 ? 0 : 500);
    if (lsn % 2 == 1) {
      // Written ahead of its log frame, as a commit does, then adopted once the frame is durable.
      auto ahead = catalog.write_ahead(lsn, at);
      ASSERT_TRUE(ahead.has_value());
      if (*ahead) {
        ASSERT_TRUE(catalog.adopt_ahead().has_value());
      } else {
        ASSERT_EQ(catalog.record(lsn, at), true);
      }
    } else {
      ASSERT_EQ(catalog.record(lsn, at), true);
    }
    run.push_back(entry(lsn, at));
    acknowledged = run.size();
  }
  ASSERT_TRUE(catalog.compact().has_value());

  std::vector<std::string> seen;
  for (const Stop& stop : stops) {
    SCOPED_TRACE(stop.step + " at " + stop.copy.filename().string());
    if (std::find(seen.begin(), seen.end(), stop.step) == seen.end()) seen.push_back(stop.step);
    auto loaded = SnapshotCatalog::load(stop.copy / path_.filename());
    ASSERT_TRUE(loaded.has_value()) << message(loaded.error());
    const auto& entries = loaded->entries();
    ASSERT_GE(entries.size(), stop.acknowledged);
    ASSERT_LE(entries.size(), run.size());
    ASSERT_EQ(entries, std::vector(run.begin(), run.begin() + static_cast<std::ptrdiff_t>(entries.size())));
    // The catalog file alone is a valid catalog of a prefix.
    if (fs::exists(stop.copy / path_.filename())) {
      auto file = SnapshotCatalog::decode(read_file(stop.copy / path_.filename()));
      ASSERT_TRUE(file.has_value());
      ASSERT_EQ(*file, std::vector(run.begin(), run.begin() + static_cast<std::ptrdiff_t>(file->size())));
    }
    const std::span<const SnapshotCatalogEntry> same_run(run.data(), entries.size());
    for (const SnapshotCatalogEntry& e : std::span(run).first(stop.acknowledged)) {
      for (const std::int64_t t : {static_cast<std::int64_t>(e.created_at_ms), static_cast<std::int64_t>(e.created_at_ms) + 499}) {
        const SnapshotCatalogEntry* ours = SnapshotCatalog::entry_as_of(entries, t);
        const SnapshotCatalogEntry* theirs = SnapshotCatalog::entry_as_of(same_run, t);
        ASSERT_NE(ours, nullptr);
        ASSERT_NE(theirs, nullptr);
        EXPECT_EQ(*ours, *theirs);
      }
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"temporary file written", "temporary file synced", "renamed",
                                            "directory synced", "journal written", "journal synced",
                                            "journal directory synced", "journal emptied", "journal emptied and synced"}));
}

}  // namespace
}  // namespace storage::snapshot
