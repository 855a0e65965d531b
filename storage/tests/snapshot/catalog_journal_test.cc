// The catalog's journal: its record format, the valid prefix a reader keeps, and crash tests that
// stop a run of records and rewrites at every file step and reload what the disk then holds.
#include "storage/snapshot/catalog_journal.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <new>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/testing/failing_allocations.h"
#include "storage/snapshot/file_names.h"
#include "storage/snapshot/snapshot_catalog.h"
#include "testing/broken_descriptors.h"
#include "testing/temp_dir.h"

namespace storage::snapshot {
namespace {

namespace fs = std::filesystem;
using catalog_journal::JournalRecord;
using storage::testing::bytes_of;
using storage::testing::read_file;
using storage::testing::write_file;

constexpr catalog_journal::JournalHeader kHeader{0x1122334455667788, 1, 0};

std::vector<std::byte> journal_of(const std::vector<JournalRecord>& records) {
  const auto header = catalog_journal::encode_header(kHeader);
  std::vector<std::byte> bytes(header.begin(), header.end());
  for (const JournalRecord& r : records) {
    const auto record = catalog_journal::encode_record(r);
    bytes.insert(bytes.end(), record.begin(), record.end());
  }
  return bytes;
}

SnapshotCatalogEntry entry(std::uint64_t lsn, std::uint64_t at_ms, bool unplaced_after = false) {
  return SnapshotCatalogEntry{"wal-lsn-" + std::to_string(lsn), lsn, at_ms, unplaced_after};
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
  const auto read = catalog_journal::read_journal(journal_of({{0x0102030405060708, 1000}}));
  EXPECT_EQ(read.header, kHeader);
  EXPECT_EQ(read.records, (std::vector<JournalRecord>{{0x0102030405060708, 1000}}));
}

// A cut journal keeps every whole record before the cut. A damaged record before a good one is
// skipped and noted, the records after it still count; damaged records at the end are the tail.
TEST(CatalogJournalFormatTest, DamagedRecordIsSkippedAndTheTailIsCut) {
  using catalog_journal::kHeaderSize;
  using catalog_journal::kRecordSize;
  const std::vector<JournalRecord> three = {{1, 1000}, {2, 2000}, {5, 3000}};
  const auto whole = journal_of(three);
  for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const auto read = catalog_journal::read_journal(std::span(whole).first(cut));
    const std::size_t records = cut < kHeaderSize ? 0 : (cut - kHeaderSize) / kRecordSize;
    EXPECT_EQ(read.header_valid, cut >= kHeaderSize);
    EXPECT_EQ(read.records, std::vector<JournalRecord>(three.begin(), three.begin() + records));
    EXPECT_EQ(read.valid_bytes, cut < kHeaderSize ? 0 : kHeaderSize + records * kRecordSize);
    EXPECT_TRUE(read.damaged_before.empty());
  }
  for (std::size_t at = 0; at < whole.size(); ++at) {
    SCOPED_TRACE("flip at " + std::to_string(at));
    auto damaged = whole;
    damaged[at] ^= std::byte{0x01};
    const auto read = catalog_journal::read_journal(damaged);
    if (at < kHeaderSize) {
      EXPECT_FALSE(read.header_valid);
      EXPECT_TRUE(read.records.empty());
      continue;
    }
    const std::size_t hit = (at - kHeaderSize) / kRecordSize;
    std::vector<JournalRecord> left = three;
    left.erase(left.begin() + static_cast<std::ptrdiff_t>(hit));
    EXPECT_EQ(read.records, left);
    EXPECT_EQ(read.damaged_before, hit + 1 < three.size() ? std::vector<std::size_t>{hit} : std::vector<std::size_t>{});
    EXPECT_EQ(read.valid_bytes, hit + 1 < three.size() ? whole.size() : whole.size() - kRecordSize);
  }
  struct Case {
    const char* name;
    std::vector<std::byte> bytes;
    std::vector<JournalRecord> records;
    std::vector<std::size_t> damaged_before;
  };
  auto zero_tail = whole;
  zero_tail.resize(whole.size() + 4096);
  auto other_version = whole;
  other_version[7] = std::byte{'3'};
  std::vector<std::byte> version_1(catalog_journal::kMagicV1.begin(), catalog_journal::kMagicV1.end());
  for (const JournalRecord& r : three) {
    const auto record = catalog_journal::encode_record(r);
    version_1.insert(version_1.end(), record.begin(), record.end());
  }
  const Case cases[] = {
      {"zero-filled tail", zero_tail, three, {}},
      {"repeated lsn", journal_of({{1, 1000}, {2, 2000}, {2, 2500}, {3, 3000}}),
       {{1, 1000}, {2, 2000}, {3, 3000}}, {2}},
      {"lower lsn at the end", journal_of({{4, 1000}, {3, 2000}}), {{4, 1000}}, {}},
      {"other version", other_version, {}, {}},
      {"zeros only", std::vector<std::byte>(64), {}, {}},
      {"version 1", version_1, three, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = catalog_journal::read_journal(c.bytes);
    EXPECT_EQ(read.records, c.records);
    EXPECT_EQ(read.damaged_before, c.damaged_before);
  }
  EXPECT_FALSE(catalog_journal::read_journal(version_1).header.has_value());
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

// A record written ahead whose frame failed, and that cannot be cut off the journal again (its
// sync failed, or the cut did), still names the lsn that the log's next frame takes: an open would
// read it as that frame's entry, at the failed commit's time, and place instants before the next
// commit at it. The catalog holds it back until a rewrite has emptied the journal; then the next
// commit's entry is the one read back.
TEST_F(CatalogJournalTest, RecordOfAFailedCommitThatCannotBeCutIsClearedBeforeTheNextFrame) {
  struct Case {
    const char* name;
    bool break_before_sync;  // the record's sync fails; otherwise the cut does
  };
  const Case cases[] = {{"cut fails", false}, {"record's sync fails", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path_.parent_path());
    SnapshotCatalog catalog = reopen();
    ASSERT_EQ(catalog.record(1, 1000), true);
    ASSERT_EQ(catalog.record(2, 2000), true);
    ASSERT_EQ(catalog.write_ahead(3, 3000), true);
    if (c.break_before_sync) {
      ASSERT_EQ(storage::testing::break_descriptors_of(journal_), 1);
    }
    catalog.sync_ahead();
    if (!c.break_before_sync) {
      ASSERT_EQ(storage::testing::break_descriptors_of(journal_), 1);
    }
    catalog.drop_ahead();
    EXPECT_TRUE(catalog.names_past_log_end());
    EXPECT_EQ(catalog.entries(), (std::vector{entry(1, 1000), entry(2, 2000)}));
    EXPECT_EQ(reopen().entries().back(), entry(3, 3000));  // still in the journal

    // While the catalog file cannot be rewritten, the record stays and so does the hold.
    fs::create_directories(catalog_temp_path(path_) / "blocked");
    const auto cleared = catalog.clear_past_log_end();
    ASSERT_FALSE(cleared.has_value());
    EXPECT_EQ(cleared.error().code, SnapshotErrc::Io);
    EXPECT_TRUE(catalog.names_past_log_end());
    fs::remove_all(catalog_temp_path(path_));
    ASSERT_TRUE(catalog.clear_past_log_end().has_value());
    EXPECT_FALSE(catalog.names_past_log_end());
    EXPECT_EQ(reopen().entries(), (std::vector{entry(1, 1000), entry(2, 2000)}));

    // The next frame takes lsn 3 at 9000; an instant before it finds lsn 2.
    ASSERT_EQ(catalog.write_ahead(3, 9000), true);
    ASSERT_TRUE(catalog.adopt_ahead().has_value());
    const SnapshotCatalog loaded = reopen();
    EXPECT_EQ(SnapshotCatalog::entry_as_of(loaded.entries(), 5000)->lsn, 2u);
    EXPECT_EQ(SnapshotCatalog::entry_as_of(loaded.entries(), 9000)->lsn, 3u);
  }
}

// Every allocation from the k-th on fails while an entry is written ahead, synced, and adopted or
// dropped, for each k until none fails, each step going on after a throw as a commit does (a write
// ahead that throws is dropped). The lsn is 10,000,000, whose id is too long for a short string:
// a copy of the entry allocates. Whatever threw, the next entry is read back as the catalog holds
// it: no record is left in the journal for an entry that memory lacks.
TEST_F(CatalogJournalTest, EntryWrittenAheadShortOfMemoryIsInTheJournalOnlyWhenInMemory) {
  constexpr std::uint64_t kLsn = 10'000'000;
  const auto step = [](const auto& f) {
    try {
      f();
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  };
  for (const bool adopted : {true, false}) {
    bool failed_any = true;
    for (std::size_t k = 0; failed_any; ++k) {
      SCOPED_TRACE(std::string(adopted ? "adopted" : "dropped") + ", failing from allocation " + std::to_string(k));
      fs::remove_all(path_.parent_path());
      SnapshotCatalog catalog = reopen();
      ASSERT_EQ(catalog.record(kLsn - 1, 1000), true);
      {
        core::testing::FailingAllocations failing(k);
        const bool went_ahead = step([&] { (void)catalog.write_ahead(kLsn, 2000); });
        if (went_ahead) step([&] { catalog.sync_ahead(); });
        if (went_ahead && adopted) {
          step([&] { (void)catalog.adopt_ahead(); });
        } else {
          step([&] { catalog.drop_ahead(); });
        }
        failed_any = failing.failed_any();
      }
      if (!adopted) {
        EXPECT_EQ(catalog.entries().back().lsn, kLsn - 1);
      }
      const std::uint64_t next = catalog.entries().back().lsn + 1;
      ASSERT_EQ(catalog.record(next, 3000), true);
      EXPECT_EQ(reopen().entries(), catalog.entries());
    }
  }
}

// Whether `t` is answered with an entry (placed) and which; never an entry older than `truth`'s.
void expect_never_older(std::span<const SnapshotCatalogEntry> truth, std::span<const SnapshotCatalogEntry> loaded,
                        std::int64_t t, std::size_t& unplaced) {
  const SnapshotCatalogEntry* want = SnapshotCatalog::entry_as_of(truth, t);
  const SnapshotCatalogEntry* got = SnapshotCatalog::entry_as_of(loaded, t);
  if (got == nullptr || got->unplaced_after) {
    ++unplaced;
    return;
  }
  ASSERT_NE(want, nullptr) << t;
  EXPECT_EQ(got->lsn, want->lsn) << t;
}

// One flipped bit in record 50 of 100 costs the instants between records 49 and 51, which are
// not placed, and nothing else; the next write keeps that in the catalog file.
TEST_F(CatalogJournalTest, DamagedRecordInTheMiddleLosesOnlyItsOwnInstants) {
  SnapshotCatalog catalog = reopen();
  ASSERT_EQ(catalog.record(0, 500), true);
  std::vector<SnapshotCatalogEntry> truth{entry(0, 500)};
  for (std::uint64_t lsn = 1; lsn <= 100; ++lsn) {
    ASSERT_EQ(catalog.record(lsn, 1000 * lsn), true);
    truth.push_back(entry(lsn, 1000 * lsn));
  }
  catalog = SnapshotCatalog(std::nullopt);
  auto journal = read_file(journal_);
  journal[catalog_journal::kHeaderSize + 49 * catalog_journal::kRecordSize + 3] ^= std::byte{0x10};
  write_file(journal_, journal);

  catalog = reopen();
  ASSERT_EQ(catalog.entries().size(), truth.size() - 1);
  EXPECT_EQ(catalog.entries()[49], entry(49, 49'000, true));
  EXPECT_EQ(catalog.entries()[50], entry(51, 51'000));
  std::size_t unplaced = 0;
  for (const SnapshotCatalogEntry& e : truth) {
    const auto at = static_cast<std::int64_t>(e.created_at_ms);
    for (const std::int64_t t : {at, at + 500}) {
      expect_never_older(truth, catalog.entries(), t, unplaced);
    }
  }
  EXPECT_EQ(unplaced, 4u);  // 49000, 49500, 50000, 50500

  ASSERT_EQ(catalog.record(101, 101'000), true);
  EXPECT_EQ(catalog.journal_records(), 0u);  // rewritten with the mark, the journal emptied
  const auto again = reopen();
  EXPECT_EQ(again.entries(), catalog.entries());
  EXPECT_TRUE(again.entries()[49].unplaced_after);
}

// A journal that is not this catalog's, or whose header is gone, is not read: its records would
// place instants at positions of another store. The next write rewrites the catalog file and
// starts a journal of its own.
TEST_F(CatalogJournalTest, JournalOfAnotherCatalogOrWithoutHeaderIsRefused) {
  const auto write_run = [](const fs::path& path) {
    auto loaded = SnapshotCatalog::load(path);
    EXPECT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->record(0, 500), true);
    for (std::uint64_t lsn = 1; lsn <= 5; ++lsn) EXPECT_EQ(loaded->record(lsn, 1000 * lsn), true);
  };
  write_run(path_);
  const fs::path other = catalog_path(dir_.path() / "other" / "graph.wal");
  write_run(other);
  const auto own = read_file(journal_);
  auto flipped_header = own;
  flipped_header[10] ^= std::byte{0x01};
  struct Case {
    const char* name;
    std::vector<std::byte> journal;
  };
  const Case cases[] = {
      {"another store's", read_file(catalog_journal_path(other))},
      {"cut to its magic", std::vector<std::byte>(own.begin(), own.begin() + 8)},
      {"damaged header", flipped_header},
      {"version 1 beside a catalog with an identity",
       [&] {
         std::vector<std::byte> v1(catalog_journal::kMagicV1.begin(), catalog_journal::kMagicV1.end());
         v1.insert(v1.end(), own.begin() + catalog_journal::kHeaderSize, own.end());
         return v1;
       }()},
  };
  const auto file = read_file(path_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path_, file);
    write_file(journal_, c.journal);
    SnapshotCatalog catalog = reopen();
    EXPECT_EQ(catalog.entries(), (std::vector{entry(0, 500)}));
    ASSERT_EQ(catalog.record(9, 9000), true);
    EXPECT_EQ(catalog.journal_records(), 0u);
    ASSERT_EQ(catalog.record(10, 10'000), true);
    EXPECT_EQ(reopen().entries(), (std::vector{entry(0, 500), entry(9, 9000), entry(10, 10'000)}));
  }
}

// Files of the earlier format (a catalog file without a header, a journal with the bare magic)
// are read, and the next write moves both to the current one.
TEST_F(CatalogJournalTest, EarlierFormatIsReadAndRewrittenByTheNextWrite) {
  fs::create_directories(path_.parent_path());
  write_file(path_, SnapshotCatalog::encode(std::vector{entry(0, 500)}).value());
  std::vector<std::byte> v1(catalog_journal::kMagicV1.begin(), catalog_journal::kMagicV1.end());
  for (const JournalRecord r : {JournalRecord{1, 1000}, JournalRecord{2, 2000}}) {
    const auto record = catalog_journal::encode_record(r);
    v1.insert(v1.end(), record.begin(), record.end());
  }
  write_file(journal_, v1);
  SnapshotCatalog catalog = reopen();
  EXPECT_EQ(catalog.entries(), (std::vector{entry(0, 500), entry(1, 1000), entry(2, 2000)}));
  ASSERT_EQ(catalog.record(3, 3000), true);
  const auto file = read_file(path_);
  ASSERT_GE(file.size(), 8u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.data()), 8), "ocatlg04");  // the header's magic
  ASSERT_EQ(catalog.record(4, 4000), true);
  EXPECT_EQ(read_file(journal_).size(), catalog_journal::kHeaderSize + catalog_journal::kRecordSize);
  EXPECT_EQ(reopen().entries(), catalog.entries());
}

// Only a missing journal is an empty one; any other error reading it fails the load (a symbolic
// link to itself here). A directory in its place holds no records of ours: it is set aside as a
// damaged header is, and the next write removes it (when empty) and starts a journal file.
TEST_F(CatalogJournalTest, UnreadableJournalIsAnIoErrorAndADirectoryIsSetAside) {
  SnapshotCatalog catalog = reopen();
  ASSERT_EQ(catalog.record(0, 500), true);
  ASSERT_EQ(catalog.record(1, 1000), true);
  catalog = SnapshotCatalog(std::nullopt);
  fs::remove(journal_);
  fs::create_symlink(journal_.filename(), journal_);
  auto loaded = SnapshotCatalog::load(path_);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().code, SnapshotErrc::Io);
  fs::remove(journal_);

  fs::create_directories(journal_);
  catalog = reopen();
  EXPECT_EQ(catalog.entries(), (std::vector{entry(0, 500)}));
  ASSERT_EQ(catalog.record(2, 2000), true);  // a rewrite, which removes the directory
  EXPECT_FALSE(fs::exists(journal_));
  ASSERT_EQ(catalog.record(3, 3000), true);
  EXPECT_TRUE(fs::is_regular_file(journal_));
  EXPECT_EQ(reopen().entries(), (std::vector{entry(0, 500), entry(2, 2000), entry(3, 3000)}));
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
