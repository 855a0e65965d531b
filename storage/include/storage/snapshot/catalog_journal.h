#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// The snapshot catalog's journal, beside the catalog file ("graph.snapshot_catalog.journal"): the
// entries recorded since the catalog file was last rewritten, one fixed-size record each, appended
// and synced one commit at a time, so that a commit costs the same whatever the catalog holds. The
// catalog file stays a valid catalog on its own; the journal only extends it. All integers are
// little-endian.
//
//   header, once at the start of the file:
//     offset  size  field
//          0     8  magic          the bytes "ocjrnl01" (the last two are the format version)
//   then records of 24 bytes each, back to back:
//          0     8  lsn            u64, strictly increasing from record to record
//          8     8  created_at_ms  u64, wall-clock milliseconds since the Unix epoch
//         16     4  marker         u32 0x4C4E524A ("JRNL")
//         20     4  crc32          CRC-32 (IEEE, as the graph log's frames) of bytes 0 to 19
//
// The valid prefix is the header and every record up to the first one that is incomplete, has a
// wrong marker or checksum, or does not raise the lsn: a torn or zero-filled tail ends it. A
// missing or damaged header is an empty journal. An entry's snapshot id is not stored; it is the
// id of its lsn. Records at or below the catalog file's last lsn were already folded into it by a
// rewrite that stopped before emptying the journal, and are skipped by the loader.
namespace storage::snapshot::catalog_journal {

inline constexpr std::array<std::byte, 8> kMagic = {std::byte{'o'}, std::byte{'c'}, std::byte{'j'}, std::byte{'r'},
                                                    std::byte{'n'}, std::byte{'l'}, std::byte{'0'}, std::byte{'1'}};
inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::size_t kLsn = 0;
inline constexpr std::size_t kCreatedAt = 8;
inline constexpr std::size_t kMarker = 16;
inline constexpr std::size_t kCrc = 20;
inline constexpr std::size_t kRecordSize = 24;
inline constexpr std::uint32_t kMarkerValue = 0x4C4E524A;

static_assert(kHeaderSize == kMagic.size());
static_assert(kCreatedAt == kLsn + sizeof(std::uint64_t));
static_assert(kMarker == kCreatedAt + sizeof(std::uint64_t));
static_assert(kCrc == kMarker + sizeof(std::uint32_t));
static_assert(kRecordSize == kCrc + sizeof(std::uint32_t));

// One record's content.
struct JournalRecord {
  std::uint64_t lsn = 0;
  std::uint64_t created_at_ms = 0;

  friend bool operator==(const JournalRecord&, const JournalRecord&) = default;
};

using RecordBytes = std::array<std::byte, kRecordSize>;

// The 24 bytes of `record`.
RecordBytes encode_record(const JournalRecord& record) noexcept;

// The valid prefix of a journal file's bytes (see above). Safe on any input.
struct JournalPrefix {
  std::vector<JournalRecord> records;
  // Bytes of the valid prefix: 0 without a valid header, else the header and the records.
  std::size_t valid_bytes = 0;
};
JournalPrefix read_prefix(std::span<const std::byte> bytes);

}  // namespace storage::snapshot::catalog_journal
