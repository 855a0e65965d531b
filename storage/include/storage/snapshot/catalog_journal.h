#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// The snapshot catalog's journal, beside the catalog file ("graph.snapshot_catalog.journal"): the
// entries recorded since the catalog file was last rewritten, one fixed-size record each, appended
// and synced one commit at a time, so that a commit costs the same whatever the catalog holds. The
// catalog file stays a valid catalog on its own; the journal only extends it. All integers are
// little-endian.
//
//   header, once at the start of the file, naming the catalog file the journal extends:
//     offset  size  field
//          0     8  magic          the bytes "ocjrnl02" (the last two are the format version)
//          8     8  catalog_id     u64, the identity in that catalog file's header
//         16     8  base_entries   u64, the entries that catalog file held when the journal began
//         24     8  base_lsn       u64, the lsn of the last of them (0 when it held none)
//         32     4  crc32          CRC-32 (IEEE, as the graph log's frames) of bytes 0 to 31
//         36     4  zero
//   then records of 24 bytes each, back to back:
//          0     8  lsn            u64, strictly increasing from record to record
//          8     8  created_at_ms  u64, wall-clock milliseconds since the Unix epoch
//         16     4  marker         u32 0x4C4E524A ("JRNL")
//         20     4  crc32          CRC-32 of bytes 0 to 19
//
// An earlier version wrote the magic "ocjrnl01" alone as its header (8 bytes, no identity); such a
// journal is read only beside a catalog file without an identity, written by that version too.
//
// Each record stands on its own: one that has a wrong marker or checksum, or does not raise the
// lsn, is damaged and skipped, and the records after it are still read. Damaged records with no
// good one after them are a torn or zero-filled tail, which ends the journal. A missing or
// damaged header makes the whole journal unusable. An entry's snapshot id is not stored; it is the
// id of its lsn. Records at or below the catalog file's last lsn were already folded into it by a
// rewrite that stopped before emptying the journal, and are skipped by the loader.
namespace storage::snapshot::catalog_journal {

inline constexpr std::array<std::byte, 8> kMagic = {std::byte{'o'}, std::byte{'c'}, std::byte{'j'}, std::byte{'r'},
                                                    std::byte{'n'}, std::byte{'l'}, std::byte{'0'}, std::byte{'2'}};
inline constexpr std::array<std::byte, 8> kMagicV1 = {std::byte{'o'}, std::byte{'c'}, std::byte{'j'}, std::byte{'r'},
                                                      std::byte{'n'}, std::byte{'l'}, std::byte{'0'}, std::byte{'1'}};
inline constexpr std::size_t kCatalogId = 8;
inline constexpr std::size_t kBaseEntries = 16;
inline constexpr std::size_t kBaseLsn = 24;
inline constexpr std::size_t kHeaderCrc = 32;
inline constexpr std::size_t kHeaderSize = 40;
inline constexpr std::size_t kHeaderSizeV1 = 8;

inline constexpr std::size_t kLsn = 0;
inline constexpr std::size_t kCreatedAt = 8;
inline constexpr std::size_t kMarker = 16;
inline constexpr std::size_t kCrc = 20;
inline constexpr std::size_t kRecordSize = 24;
inline constexpr std::uint32_t kMarkerValue = 0x4C4E524A;

static_assert(kCatalogId == kMagic.size() && kHeaderSizeV1 == kMagicV1.size());
static_assert(kBaseEntries == kCatalogId + sizeof(std::uint64_t));
static_assert(kBaseLsn == kBaseEntries + sizeof(std::uint64_t));
static_assert(kHeaderCrc == kBaseLsn + sizeof(std::uint64_t));
static_assert(kHeaderSize == kHeaderCrc + 2 * sizeof(std::uint32_t));
static_assert(kCreatedAt == kLsn + sizeof(std::uint64_t));
static_assert(kMarker == kCreatedAt + sizeof(std::uint64_t));
static_assert(kCrc == kMarker + sizeof(std::uint32_t));
static_assert(kRecordSize == kCrc + sizeof(std::uint32_t));

// The catalog file a journal extends.
struct JournalHeader {
  std::uint64_t catalog_id = 0;
  std::uint64_t base_entries = 0;
  std::uint64_t base_lsn = 0;

  friend bool operator==(const JournalHeader&, const JournalHeader&) = default;
};

// One record's content.
struct JournalRecord {
  std::uint64_t lsn = 0;
  std::uint64_t created_at_ms = 0;

  friend bool operator==(const JournalRecord&, const JournalRecord&) = default;
};

using HeaderBytes = std::array<std::byte, kHeaderSize>;
using RecordBytes = std::array<std::byte, kRecordSize>;

// The 40 header bytes of `header`.
HeaderBytes encode_header(const JournalHeader& header) noexcept;

// The 24 bytes of `record`.
RecordBytes encode_record(const JournalRecord& record) noexcept;

// What a journal file's bytes hold (see above). Safe on any input.
struct JournalContents {
  // Whether the header is intact, of either version; when not, nothing else is read.
  bool header_valid = false;
  // The header of a version 2 journal; absent for version 1 (or an invalid header).
  std::optional<JournalHeader> header;
  // The good records, in file order.
  std::vector<JournalRecord> records;
  // Positions in `records` before which damaged records were skipped, ascending; records.size()
  // never appears (damage at the end is the tail, cut instead).
  std::vector<std::size_t> damaged_before;
  // Bytes worth keeping: the header and every record slot up to the last good record (0 without a
  // valid header). Appends follow them.
  std::size_t valid_bytes = 0;
};
JournalContents read_journal(std::span<const std::byte> bytes);

}  // namespace storage::snapshot::catalog_journal
