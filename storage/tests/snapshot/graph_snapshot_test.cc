/*
 * Checks that a GraphSnapshot encodes to a whole number of 8-byte words and decodes back to equal
 * lists. It also checks the fixed 40-byte layout of an empty snapshot, and that short, misaligned
 * or cut input is rejected while bit-flipped input never crashes decode. The SnapshotFiles tests
 * cover the file-name rules: parse_file_name accepts only snapshot_<unsigned 64-bit
 * number>.archive. find_latest and find_candidates list a directory, skip other names and choose
 * snapshots by lsn at or below a target.
 */
#include "storage/snapshot/graph_snapshot.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "storage/snapshot/snapshot_files.h"
#include "storage/testing/snapshot_writer.h"
#include "testing/temp_dir.h"

namespace storage::snapshot {
namespace {

namespace fs = std::filesystem;
using storage::testing::bytes_of;
using storage::testing::encode_snapshot;

// A snapshot with every list filled, texts both inline and out of line.
GraphSnapshot sample() {
  GraphSnapshot s;
  s.lsn = 12;
  // Node 3 has an empty vector, an empty text and no properties, so zero-length fields are encoded
  // alongside filled ones.
  s.nodes = {{1, {0.5f, -1.0f}, "short", {{"k", "v"}}},
             {2, {}, "a text longer than eight bytes", {{"tenant", "local"}, {"a much longer key", "value"}}},
             {3, {1.0f}, "", {}}};
  s.edges = {{"mentions", 1, 2, 0.25f}, {"r", 2, 3, 1.0f}};
  // One key maps to a two-element list and one to an empty list, so empty lists also appear nested
  // inside a list.
  s.idempotency = {{"content-key-of-some-length", {1, 2}}, {"k", {}}};
  s.edge_properties = {{"mentions", {{"source", "extractor"}}, 1, 2}};
  return s;
}

std::vector<std::byte> encoded(const GraphSnapshot& s) {
  auto bytes = encode_snapshot(s);
  EXPECT_TRUE(bytes.has_value());
  return bytes ? *bytes : std::vector<std::byte>{};
}

TEST(GraphSnapshotTest, EncodedSnapshotDecodesToTheSameLists) {
  const GraphSnapshot s = sample();
  const auto bytes = encoded(s);
  // The misaligned case below relies on this: one extra byte breaks the multiple of 8.
  EXPECT_EQ(bytes.size() % 8, 0u);
  EXPECT_EQ(GraphSnapshot::decode(bytes), s);
}

// An empty snapshot is its root alone: the lsn, then four empty lists whose offsets point at the
// start of the file.
TEST(GraphSnapshotTest, EmptySnapshotIsTheFortyByteRoot) {
  const auto bytes = encoded(GraphSnapshot{.lsn = 7});
  std::vector<std::byte> want(40, std::byte{0});
  want[0] = std::byte{7};
  // Field 1 at byte 8 stores -8 and field 4 at byte 32 stores -32, so each offset plus its field's
  // position is 0. The inner loop writes the 32-bit pattern low byte first.
  for (int field = 1; field <= 4; ++field) {
    const auto offset = static_cast<std::uint32_t>(-8 * field);
    for (int b = 0; b < 4; ++b) want[8 * field + b] = static_cast<std::byte>(offset >> (8 * b));
  }
  EXPECT_EQ(bytes, want);
  EXPECT_EQ(GraphSnapshot::decode(bytes), GraphSnapshot{.lsn = 7});
}

TEST(GraphSnapshotTest, RejectsShortOrMisalignedFilesAndEveryCutOfAValidOne) {
  // 39 bytes is one short of the 40-byte root, the smallest file an encode produces.
  EXPECT_FALSE(GraphSnapshot::decode(std::vector<std::byte>(39)).has_value());
  auto misaligned = encoded(GraphSnapshot{});
  // Prepending a byte gives 41 bytes, not a multiple of 8, and shifts every field by one.
  misaligned.insert(misaligned.begin(), std::byte{0});
  EXPECT_FALSE(GraphSnapshot::decode(misaligned).has_value());

  const auto bytes = encoded(sample());
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_FALSE(GraphSnapshot::decode(std::span(bytes).first(cut)).has_value());
  }
}

// Flipping any byte either is rejected or decodes to something; it never reads outside the file.
TEST(GraphSnapshotTest, FlippedBytesNeverCrashTheReader) {
  const auto bytes = encoded(sample());
  std::size_t rejected = 0;
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    auto damaged = bytes;
    // Only the high bit is flipped. A flip may still decode to different lists, so beyond not
    // crashing the test only requires that at least one flip is rejected.
    damaged[at] ^= std::byte{0x80};
    if (!GraphSnapshot::decode(damaged)) ++rejected;
  }
  EXPECT_GT(rejected, 0u);
}

TEST(SnapshotFilesTest, ParsesOnlySnapshotFileNames) {
  struct Case {
    std::string_view name;
    std::optional<std::uint64_t> want;
  };
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // A leading plus and leading zeros parse, and 18446744073709551615 is the largest uint64, so one
  // more must fail. A minus sign, no digits, a space, a missing or other extension and a capital S
  // are all refused.
  const Case cases[] = {
      {"snapshot_120.archive", 120},
      {"snapshot_+9.archive", 9},
      {"snapshot_007.archive", 7},
      {"snapshot_18446744073709551615.archive", kMax},
      {"snapshot_18446744073709551616.archive", std::nullopt},
      {"snapshot_-9.archive", std::nullopt},
      {"snapshot_.archive", std::nullopt},
      {"snapshot_+.archive", std::nullopt},
      {"snapshot_x.archive", std::nullopt},
      {"snapshot_ 9.archive", std::nullopt},
      {"snapshot_9", std::nullopt},
      {"snapshot_9.tmp", std::nullopt},
      {"snapshot_9archive", std::nullopt},
      {"Snapshot_9.archive", std::nullopt},
      {"graph.snapshot_catalog.archive", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_file_name(c.name), c.want);
  }
  EXPECT_EQ(snapshot_file_name(120), "snapshot_120.archive");
  EXPECT_EQ(parse_file_name(snapshot_file_name(kMax)), kMax);
}

TEST(SnapshotFilesTest, FindsTheNewestNameAtOrBelowTheTarget) {
  storage::testing::TempDir dir;
  // Only snapshot_5 and snapshot_12 are valid names; the other three files must be skipped, not
  // reported as errors.
  for (const char* name : {"snapshot_5.archive", "snapshot_12.archive", "snapshot_x.archive",
                           "graph.snapshot_catalog.archive", "snapshot_99.tmp"}) {
    storage::testing::write_file(dir.path() / name, bytes_of("x"));
  }
  struct Case {
    std::uint64_t target;
    std::optional<std::uint64_t> want;
  };
  // Target max picks 12, and 11 falls back to 5. 4 is below every lsn, so nothing is found.
  const Case cases[] = {{std::numeric_limits<std::uint64_t>::max(), 12}, {12, 12}, {11, 5}, {5, 5}, {4, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto found = find_latest(dir.path(), c.target);
    ASSERT_TRUE(found.has_value());
    // find_latest yields an error or an optional match; an empty optional means success with
    // nothing found.
    EXPECT_EQ(found->has_value() ? std::optional((*found)->lsn) : std::nullopt, c.want);
  }
  auto all = find_candidates(dir.path(), 100);
  ASSERT_TRUE(all.has_value());
  // The two valid names come back newest first: 12, then 5.
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].path, dir.path() / "snapshot_12.archive");
  EXPECT_EQ((*all)[1].path, dir.path() / "snapshot_5.archive");
}

TEST(SnapshotFilesTest, MissingDirectoryHasNoSnapshotButAnUnlistableOneIsAnError) {
  storage::testing::TempDir dir;
  // A directory that does not exist is success with no snapshot, not an error.
  auto missing = find_latest(dir.path() / "absent", 10);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  // A regular file where the directory should be cannot be listed, which is an Io error rather
  // than an empty result.
  storage::testing::write_file(dir.path() / "not-a-directory", bytes_of("x"));
  auto failed = find_latest(dir.path() / "not-a-directory", 10);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, SnapshotErrc::Io);
}

}  // namespace
}  // namespace storage::snapshot
