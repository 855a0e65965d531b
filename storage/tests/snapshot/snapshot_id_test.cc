/*
 * Checks the snapshot id text form in both directions, the file names derived from a log path, and
 * the texts of snapshot errors. Formatting writes "wal-lsn-" and then the lsn in plain decimal.
 * Parsing accepts only that exact lowercase prefix followed by decimal digits that fit in 64 bits.
 */
#include "storage/snapshot/snapshot_id.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include "storage/snapshot/file_names.h"
#include "storage/snapshot/snapshot_error.h"

namespace storage::snapshot {
namespace {

TEST(SnapshotIdTest, FormatsTheLsnInPlainDecimal) {
  EXPECT_EQ(format_snapshot_id(0), "wal-lsn-0");
  EXPECT_EQ(format_snapshot_id(42), "wal-lsn-42");
  // The largest lsn, 2^64 - 1, keeps all 20 digits with no separators or suffix.
  EXPECT_EQ(format_snapshot_id(std::numeric_limits<std::uint64_t>::max()), "wal-lsn-18446744073709551615");
}

TEST(SnapshotIdTest, ParsesOnlySnapshotIds) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> want;
  };
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Each row gives the text and the lsn it must yield, or nullopt for a refusal. After the prefix,
  // one optional '+' and then one or more digits must run to the end. Leading zeros are accepted.
  // A minus sign, a second sign, spaces anywhere, hex and uppercase are refused.
  // "18446744073709551616" is one past kMax and is refused, so an overflow gives nullopt rather
  // than a wrapped value.
  const Case cases[] = {
      {"wal-lsn-42", 42},
      {"wal-lsn-+42", 42},
      {"wal-lsn-0042", 42},
      {"wal-lsn-0", 0},
      {"wal-lsn-18446744073709551615", kMax},
      {"wal-lsn-", std::nullopt},
      {"wal-lsn-+", std::nullopt},
      {"wal-lsn--1", std::nullopt},
      {"wal-lsn-+-1", std::nullopt},
      {"wal-lsn-++1", std::nullopt},
      {"wal-lsn-4 2", std::nullopt},
      {"wal-lsn- 42", std::nullopt},
      {"wal-lsn-42 ", std::nullopt},
      {"wal-lsn-0x2a", std::nullopt},
      {"wal-lsn-18446744073709551616", std::nullopt},
      {"WAL-LSN-42", std::nullopt},
      {"lsn-42", std::nullopt},
      {"42", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_snapshot_id(c.text), c.want);
  }
}

// The catalog replaces the log's extension, or adds one when the log has none, and stays in the
// log's directory. Its temporary file swaps ".archive" for ".tmp" beside it.
TEST(SnapshotFileNamesTest, CatalogSitsBesideTheLogWithItsExtensionReplaced) {
  EXPECT_EQ(catalog_path("/data/graph.wal"), "/data/graph.snapshot_catalog.archive");
  EXPECT_EQ(catalog_path("/data/graph"), "/data/graph.snapshot_catalog.archive");
  EXPECT_EQ(catalog_path("graph.wal"), "graph.snapshot_catalog.archive");
  EXPECT_EQ(catalog_temp_path(catalog_path("/data/graph.wal")), "/data/graph.snapshot_catalog.tmp");
}

TEST(SnapshotErrorTest, TextsAndDebugForms) {
  // from_io keeps the error code, so message appends the system's own text and debug_form shows
  // its number, kind and message.
  const SnapshotError io = SnapshotError::from_io(std::make_error_code(std::errc::no_space_on_device));
  EXPECT_EQ(message(io), "IO error: " + io.io.message());
  EXPECT_EQ(debug_form(io), "Io(Os { code: 28, kind: StorageFull, message: \"No space left on device\" })");
  // Codes with no system cause print a fixed text, or a bare name in debug form.
  EXPECT_EQ(message(SnapshotError{SnapshotErrc::Serialization}), "Serialization error");
  EXPECT_EQ(message(SnapshotError{SnapshotErrc::Deserialization}), "Deserialization error");
  EXPECT_EQ(debug_form(SnapshotError{SnapshotErrc::Deserialization}), "Deserialization");
}

}  // namespace
}  // namespace storage::snapshot
