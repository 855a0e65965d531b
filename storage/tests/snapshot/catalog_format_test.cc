/*
 * Checks the snapshot catalog's byte format. SnapshotCatalog::encode must produce exact layouts
 * built by hand: entry ids first, zero padding to a multiple of 8, fixed 24-byte records, then an
 * 8-byte root. decode must return every encoded list unchanged and reject damaged or cut files
 * with a Deserialization error. entry_as_of must pick the right entry for an instant. kTwoEntries
 * is the shared fixture that the damage cases alter in place.
 */
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/snapshot/snapshot_catalog.h"

namespace storage::snapshot {
namespace {

using Bytes = std::vector<std::byte>;
using Entries = std::vector<SnapshotCatalogEntry>;

Bytes text(std::string_view s) {
  Bytes out;
  for (char c : s) out.push_back(static_cast<std::byte>(c));
  return out;
}
Bytes zeros(std::size_t n) { return Bytes(n, std::byte{0}); }
// Narrows the value to 32 bits before copying, so a negative offset such as -24 is stored as its
// two's-complement pattern 0xFFFFFFE8.
Bytes le32(std::int64_t v) {
  Bytes out(4);
  const auto u = static_cast<std::uint32_t>(v);
  std::memcpy(out.data(), &u, 4);
  return out;
}
Bytes le64(std::uint64_t v) {
  Bytes out(8);
  std::memcpy(out.data(), &v, 8);
  return out;
}
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Overwrites four bytes in place at offset at, so the caller must keep at + 4 within b; the damage
// cases use offsets 24 to 76 of the 80-byte fixture.
void put32(Bytes& b, std::size_t at, std::int64_t v) {
  const Bytes le = le32(v);
  std::copy(le.begin(), le.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}

SnapshotCatalogEntry entry(std::uint64_t lsn, std::uint64_t at_ms) {
  return SnapshotCatalogEntry{"wal-lsn-" + std::to_string(lsn), lsn, at_ms};
}

// A failed encode is reported by EXPECT_TRUE and then yields empty bytes, so the comparison that
// follows fails rather than throwing.
Bytes encode(const Entries& entries) {
  auto bytes = SnapshotCatalog::encode(entries);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(Bytes{});
}

// Two entries: ids at 0 (9 bytes) and 9 (10 bytes), padding to 24, records at 24 and 48, root at 72.
const Bytes kTwoEntries = concat({text("wal-lsn-3"), text("wal-lsn-10"), zeros(5),
                                  le32(0x89), le32(-24), le64(3), le64(1000),
                                  le32(0x8A), le32(-39), le64(10), le64(2000),
                                  le32(-48), le32(2)});

TEST(CatalogFormatTest, WritesTheDocumentedBytes) {
  // An empty catalog is the root alone, with both of its 32-bit fields zero.
  EXPECT_EQ(encode({}), zeros(8));
  // The 9-byte id is padded to 16, and the record sits at 16, where -16 leads back to the id at
  // byte 0. The root sits at 40, where -24 leads to the array at 16, and 40 + 8 gives the 48 bytes
  // asserted below.
  const Bytes one = concat({text("wal-lsn-7"), zeros(7), le32(0x89), le32(-16), le64(7), le64(1000), le32(-24), le32(1)});
  ASSERT_EQ(one.size(), 48u);
  EXPECT_EQ(encode({entry(7, 1000)}), one);
  EXPECT_EQ(encode({entry(3, 1000), entry(10, 2000)}), kTwoEntries);
}

TEST(CatalogFormatTest, DecodesWhatItWrites) {
  const Entries cases[] = {
      {},
      {entry(0, 0)},
      {entry(3, 1000), entry(10, 2000)},
      {entry(1, 5), entry(22, 6), entry(333, 7), entry(std::numeric_limits<std::uint64_t>::max(), 8)},
  };
  for (const Entries& entries : cases) {
    SCOPED_TRACE(entries.size());
    EXPECT_EQ(SnapshotCatalog::decode(encode(entries)), entries);
  }
}

TEST(CatalogFormatTest, RejectsDamagedFiles) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  auto with = [](auto change) {
    Bytes b = kTwoEntries;
    change(b);
    return b;
  };
  // Traced against kTwoEntries: -44 at the root puts the array at 28, which is not a multiple of
  // 8. A count of 3 needs 72 bytes from 24 and reaches 96, past the root at 72. 8 puts the array
  // at 80 and -80 puts it at -8. -48 in the second record points its id at byte 0, the first id's,
  // and -8 points it at 40, inside the array. 0xFF is never a valid UTF-8 byte.
  const Case cases[] = {
      {"empty file", {}},
      {"shorter than a root", zeros(7)},
      {"root not 4-aligned", with([](Bytes& b) { b.resize(b.size() + 2); })},
      {"array not 8-aligned", with([](Bytes& b) { put32(b, 72, -44); })},
      {"array runs into the root", with([](Bytes& b) { put32(b, 76, 3); })},
      {"array after the root", with([](Bytes& b) { put32(b, 72, 8); })},
      {"array before the file", with([](Bytes& b) { put32(b, 72, -80); })},
      {"out-of-line id of 8 bytes", with([](Bytes& b) { put32(b, 24, 0x88); })},
      {"ids overlap", with([](Bytes& b) { put32(b, 52, -48); })},
      {"id bytes inside the array", with([](Bytes& b) { put32(b, 52, -8); })},
      {"id runs past the array start", with([](Bytes& b) { put32(b, 48, 0x90); })},
      {"id not UTF-8", with([](Bytes& b) { b[9] = std::byte{0xFF}; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = SnapshotCatalog::decode(c.bytes);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().code, SnapshotErrc::Deserialization);
  }
}

TEST(CatalogFormatTest, EveryCutOfAFileIsRejected) {
  const Bytes whole = encode({entry(3, 1000), entry(10, 2000), entry(12345, 3000)});
  // Tries every strict prefix, down to zero bytes, so no truncation may decode as a shorter
  // catalog.
  for (std::size_t length = 0; length < whole.size(); ++length) {
    SCOPED_TRACE(length);
    const auto decoded = SnapshotCatalog::decode(std::span(whole).first(length));
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().code, SnapshotErrc::Deserialization);
  }
}

TEST(CatalogFormatTest, EntryAsOfFindsTheLastEntryAtOrBeforeTheInstant) {
  struct Case {
    std::int64_t t;
    std::optional<std::uint64_t> lsn;
  };
  // The int64 extremes give instants far before and after every entry time.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const Entries two = {entry(3, 1000), entry(5, 2000)};
  // Three entries share time 1000, so the lookup must return the last of them, lsn 5.
  const Entries same_times = {entry(3, 1000), entry(4, 1000), entry(5, 1000), entry(6, 2000)};
  const struct {
    const char* name;
    const Entries& entries;
    std::vector<Case> cases;
  } tables[] = {
      {"empty", {}, {{0, std::nullopt}, {kMax, std::nullopt}}},
      {"two", two, {{kMin, std::nullopt}, {999, std::nullopt}, {1000, 3}, {1999, 3}, {2000, 5}, {kMax, 5}}},
      {"same times", same_times, {{999, std::nullopt}, {1000, 5}, {1999, 5}, {2000, 6}}},
  };
  for (const auto& table : tables) {
    for (const Case& c : table.cases) {
      SCOPED_TRACE(std::string(table.name) + " at " + std::to_string(c.t));
      const SnapshotCatalogEntry* found = SnapshotCatalog::entry_as_of(table.entries, c.t);
      // A null result must match an expected nullopt, and a found entry must match a present lsn.
      ASSERT_EQ(found != nullptr, c.lsn.has_value());
      if (found != nullptr) {
        EXPECT_EQ(found->lsn, *c.lsn);
        EXPECT_EQ(found->snapshot_id, "wal-lsn-" + std::to_string(*c.lsn));
      }
    }
  }
}

}  // namespace
}  // namespace storage::snapshot
