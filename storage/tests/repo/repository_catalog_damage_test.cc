// Damage to the snapshot catalog and its journal, a catalog of another store, and a log cut at a
// damaged frame, as the open meets them: the start fails, or time travel loses instants, but it
// never answers with a position older than the one current at the instant.
#include <array>
#include <cstdint>
#include <optional>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "repo/repo_fixture.h"
#include "snapshot/catalog_format.h"
#include "storage/archive/archive_format.h"
#include "storage/snapshot/catalog_journal.h"
#include "storage/testing/test_ciphers.h"
#include "storage/wal/wal_frame.h"
#include "wal/crc32.h"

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
    if (cipher_) options.cipher = cipher_;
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
  // A fresh copy of the data directory `image`, replacing the previous one.
  fs::path fresh_copy_of(const fs::path& image) const {
    const fs::path copy = dir_.path() / "copy";
    fs::remove_all(copy);
    fs::copy(image, copy);
    return copy;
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

  // The frames of the log in `dir` as stored, by lsn: the checksum each carries and its payload.
  struct StoredFrame {
    std::uint32_t crc = 0;
    std::vector<std::byte> payload;
  };
  static std::map<std::uint64_t, StoredFrame> frames_in(const fs::path& dir) {
    const auto log = read_file(dir / "graph.wal");
    std::map<std::uint64_t, StoredFrame> frames;
    for (std::size_t at = 0; at + wal::WalFrame::kHeaderSize <= log.size();) {
      const auto header = wal::decode_frame_header(std::span<const std::byte, wal::WalFrame::kHeaderSize>(
          log.data() + at, wal::WalFrame::kHeaderSize));
      at += wal::WalFrame::kHeaderSize;
      const auto payload = log.begin() + static_cast<std::ptrdiff_t>(at);
      frames[header.lsn] = {header.crc32, {payload, payload + header.len}};
      at += header.len;
    }
    return frames;
  }

  std::uint64_t now_ = 0;
  // The graph log's cipher; empty: the PassThroughCipher.
  std::shared_ptr<const wal::AtRestCipher> cipher_;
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
    const fs::path copy = fresh_copy_of(image);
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
    const fs::path copy = fresh_copy_of(c.into);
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

// Two encrypted stores whose logs hold the same bytes (the cipher stores a token in place of each
// payload) and different plaintext: their catalog files, cleanly stopped or killed, and journals
// are the same bytes but for the random identity and the checksums that cover it, so no byte of
// them comes from the plaintext. The frames the catalog names carry the checksums the log stores.
TEST_F(RepositoryCatalogDamageTest, EncryptedStoreCatalogHoldsNothingDerivedFromPlaintext) {
  namespace format = snapshot::catalog_format;
  namespace journal = snapshot::catalog_journal;
  const fs::path a = dir_.path() / "a";
  const fs::path b = dir_.path() / "b";
  cipher_ = std::make_shared<storage::testing::TokenCipher>();
  write_store(a, dir_.path() / "a-killed", 5, 1000, 1);
  cipher_ = std::make_shared<storage::testing::TokenCipher>();
  write_store(b, dir_.path() / "b-killed", 5, 1000, 1001);
  ASSERT_NE(entries_in(a).size(), 0u);
  ASSERT_EQ(read_file(a / "graph.wal"), read_file(b / "graph.wal"));

  // The file's bytes with its identity and header checksum zeroed.
  const auto without_identity = [](std::vector<std::byte> bytes, std::size_t id_at, std::size_t crc_at) {
    EXPECT_GE(bytes.size(), id_at + 8);
    if (bytes.size() < id_at + 8 || bytes.size() < crc_at + 4) return bytes;
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(id_at), 8, std::byte{0});
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(crc_at), 4, std::byte{0});
    return bytes;
  };
  for (const char* image : {"", "-killed"}) {
    SCOPED_TRACE(std::string("stopped") + image);
    EXPECT_EQ(without_identity(read_file(catalog_in(dir_.path() / ("a" + std::string(image)))),
                               format::kHeaderCatalogId, format::kHeaderCrc),
              without_identity(read_file(catalog_in(dir_.path() / ("b" + std::string(image)))),
                               format::kHeaderCatalogId, format::kHeaderCrc));
  }
  const auto killed_journal = read_file(journal_in(dir_.path() / "a-killed"));
  ASSERT_GT(killed_journal.size(), journal::kHeaderSize);
  EXPECT_EQ(without_identity(killed_journal, journal::kCatalogId, journal::kHeaderCrc),
            without_identity(read_file(journal_in(dir_.path() / "b-killed")), journal::kCatalogId, journal::kHeaderCrc));

  const auto frames = frames_in(a);
  const auto loaded = snapshot::SnapshotCatalog::load(catalog_in(a));
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->file_binding(), (snapshot::LogBinding{{1, frames.at(1).crc}, {5, frames.at(5).crc}}));
}

// In an encrypted store the stamps of a catalog file of the current version are the frames' own
// checksums, over the stored bytes, and those of a file of version 03, the CRC-32 of the frames'
// plaintext, are checked as that version wrote them: each starts, and the old one is rewritten in
// the current version. A stamp with one bit flipped (the file's checksum made to fit it), a stamp
// of the other form, and the catalog of another encrypted store fail the start.
TEST_F(RepositoryCatalogDamageTest, EncryptedStoreChecksTheStampsOfEachVersion) {
  namespace format = snapshot::catalog_format;
  const fs::path store = dir_.path() / "store";
  const fs::path other = dir_.path() / "other";
  cipher_ = std::make_shared<storage::testing::XorCipher>();
  write_store(other, dir_.path() / "other-killed", 5, 1000, 1001);
  write_store(store, dir_.path() / "killed", 5);
  const auto truth = entries_in(store);
  const auto frames = frames_in(store);
  const auto plaintext_crc = [&](std::uint64_t lsn) {
    return wal::crc32(cipher_->decrypt(frames.at(lsn).payload).value());
  };
  const std::uint32_t stored_first = frames.at(1).crc;
  const std::uint32_t stored_last = frames.at(5).crc;
  const std::uint32_t plain_first = plaintext_crc(1);
  const std::uint32_t plain_last = plaintext_crc(5);
  ASSERT_NE(stored_first, plain_first);
  const auto file = read_file(catalog_in(store));
  // `file` with `magic`, the two stamps' checksums, and a header checksum that fits them.
  const auto restamped = [&file](const std::array<std::byte, 8>& magic, std::uint32_t first, std::uint32_t last) {
    auto bytes = file;
    std::copy(magic.begin(), magic.end(), bytes.begin());
    archive::store<std::uint32_t>(bytes, format::kHeaderFirstCrc, first);
    archive::store<std::uint32_t>(bytes, format::kHeaderLastCrc, last);
    archive::store<std::uint32_t>(bytes, format::kHeaderCrc,
                                  wal::crc32(std::span(bytes).subspan(format::kHeaderUnplacedCount)));
    return bytes;
  };
  ASSERT_EQ(restamped(format::kHeaderMagic, stored_first, stored_last), file);
  const auto& v3 = format::kHeaderMagicV3;
  const auto& v4 = format::kHeaderMagic;
  struct Case {
    const char* name;
    std::vector<std::byte> catalog;
    bool starts;
  };
  const Case cases[] = {
      {"current", file, true},
      {"current, first stamp flipped", restamped(v4, stored_first ^ 0x1, stored_last), false},
      {"current, last stamp flipped", restamped(v4, stored_first, stored_last ^ 0x80000000), false},
      {"current, plaintext stamps", restamped(v4, plain_first, plain_last), false},
      {"version 03", restamped(v3, plain_first, plain_last), true},
      {"version 03, first stamp flipped", restamped(v3, plain_first ^ 0x100, plain_last), false},
      {"version 03, last stamp flipped", restamped(v3, plain_first, plain_last ^ 0x4), false},
      {"version 03, stored stamps", restamped(v3, stored_first, stored_last), false},
      {"another store's", read_file(catalog_in(other)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path copy = fresh_copy_of(store);
    write_file(catalog_in(copy), c.catalog);
    now_ = kReopenedAt;
    auto opened = try_open_at(copy);
    if (!c.starts) {
      expect_refused_as_damaged(opened);
      continue;
    }
    ASSERT_TRUE(opened.has_value()) << message(opened.error());
    expect_every_instant_answered(**opened, truth);
    opened->reset();
    const auto rewritten = read_file(catalog_in(copy));
    ASSERT_GE(rewritten.size(), 8u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rewritten.data()), 8), "ocatlg04");
    EXPECT_EQ(snapshot::SnapshotCatalog::load(catalog_in(copy))->file_binding(),
              (snapshot::LogBinding{{1, stored_first}, {5, stored_last}}));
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
    const fs::path copy = fresh_copy_of(image);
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
