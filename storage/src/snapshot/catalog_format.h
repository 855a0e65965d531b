#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "storage/archive/archive_format.h"

// The snapshot catalog file: the archive encoding of the entry list, rewritten whole every time.
// All integers are little-endian; relative offsets are taken from the first byte of their field.
//
//   1. each entry's id bytes, in list order (no length, no terminator, no alignment)
//   2. zero bytes up to the next multiple of 8
//   3. the entry array, n records of 24 bytes:
//        0  StrField  snapshot_id (ids are 9 bytes or longer, so always out of line)
//        8  u64       lsn
//       16  u64       created_at_ms
//   4. the root, a VecField of 8 bytes ending the file: relative offset of the array (0 for an
//      empty list, whose array lies at the root itself), then the count n
//
// An empty catalog is 8 zero bytes. A reader takes the root from the last 8 bytes (4-aligned), the
// array must be 8-aligned and lie before the root, and the id bytes must lie before the array in
// ascending, non-overlapping entry order.
//
// The catalog's own file leads that encoding with a header, which a reader of the bare encoding
// never reaches (it starts from the root, and the id bytes only have to lie before the array):
//   0   8  magic       the bytes "ocatlg04" (the last two are the format version)
//   8   4  crc32       CRC-32 (IEEE, as the graph log's frames) of every byte after this field, to
//                      the end of the file: the rest of the header and the whole encoding
//  12   4  g           u32, the count of unplaced lsns that follow the header's fixed part
//  16   8  catalog_id  u64, random and never 0: the identity a journal names (catalog_journal.h)
//  24   8  first_lsn   u64, the graph log's first frame (0: the log had none)
//  32   8  last_lsn    u64, a durable frame of the log, the newest the catalog knew of when it
//                      wrote the file (0: none)
//  40   4  first_crc   u32, the crc32 that the frame at first_lsn carries in the log: the CRC-32
//                      of its payload as stored, the cipher's output (0 without)
//  44   4  last_crc    u32, the same of the frame at last_lsn
//  48  8g  lsns        u64 each, ascending: the entries after which recorded entries were lost
//                      (SnapshotCatalogEntry::unplaced_after)
// Its size is a multiple of 8, so the encoding after it keeps its alignment. The two frames bind
// the file to the log it describes (wal::FrameStamp): a log that reaches first_lsn or last_lsn
// without holding that frame is another log. Every byte comes from the log as stored, the clock
// and the identity; none from a payload's plaintext.
//
// Earlier versions, still read:
// - "ocatlg03": the same header, but first_crc and last_crc are the CRC-32 of the frames'
//   plaintext payloads (wal::StampForm::Plaintext), and checked as such;
// - "ocatlg02": the header
//     0 8 magic, 8 8 catalog_id, 16 4 g, 20 4 zero, 24 8g lsns, then the CRC-32 of every byte
//     before it (the header alone) and 4 zero bytes
//   which names no frame;
// - a file that starts with none of these magics is the bare encoding, with no identity, no
//   unplaced entries, no frames and no checksum.
namespace storage::snapshot::catalog_format {

// The header's magic: "ocatlg" and the two digits of `version`.
constexpr std::array<std::byte, 8> header_magic(std::string_view version) {
  return {std::byte{'o'}, std::byte{'c'}, std::byte{'a'},       std::byte{'t'},
          std::byte{'l'}, std::byte{'g'}, std::byte(version[0]), std::byte(version[1])};
}

inline constexpr std::array<std::byte, 8> kHeaderMagic = header_magic("04");
// The same layout with plaintext stamps.
inline constexpr std::array<std::byte, 8> kHeaderMagicV3 = header_magic("03");
inline constexpr std::size_t kHeaderCrc = 8;
inline constexpr std::size_t kHeaderUnplacedCount = 12;
inline constexpr std::size_t kHeaderCatalogId = 16;
inline constexpr std::size_t kHeaderFirstLsn = 24;
inline constexpr std::size_t kHeaderLastLsn = 32;
inline constexpr std::size_t kHeaderFirstCrc = 40;
inline constexpr std::size_t kHeaderLastCrc = 44;
inline constexpr std::size_t kHeaderUnplaced = 48;

static_assert(kHeaderCrc == kHeaderMagic.size());
static_assert(kHeaderUnplacedCount == kHeaderCrc + sizeof(std::uint32_t));
static_assert(kHeaderCatalogId == kHeaderUnplacedCount + sizeof(std::uint32_t));
static_assert(kHeaderFirstLsn == kHeaderCatalogId + sizeof(std::uint64_t));
static_assert(kHeaderLastLsn == kHeaderFirstLsn + sizeof(std::uint64_t));
static_assert(kHeaderFirstCrc == kHeaderLastLsn + sizeof(std::uint64_t));
static_assert(kHeaderLastCrc == kHeaderFirstCrc + sizeof(std::uint32_t));
static_assert(kHeaderUnplaced == kHeaderLastCrc + sizeof(std::uint32_t));
static_assert(kHeaderUnplaced % 8 == 0, "the encoding after the header stays 8-aligned");

inline constexpr std::array<std::byte, 8> kHeaderMagicV2 = header_magic("02");
inline constexpr std::size_t kHeaderV2CatalogId = 8;
inline constexpr std::size_t kHeaderV2UnplacedCount = 16;
inline constexpr std::size_t kHeaderV2Unplaced = 24;
inline constexpr std::size_t kHeaderV2Trailer = 8;  // the crc32 and its zero padding

static_assert(kHeaderV2CatalogId == kHeaderMagicV2.size());
static_assert(kHeaderV2UnplacedCount == kHeaderV2CatalogId + sizeof(std::uint64_t));
static_assert(kHeaderV2Unplaced == kHeaderV2UnplacedCount + 2 * sizeof(std::uint32_t));

inline constexpr std::size_t kEntrySize = 24;
inline constexpr std::size_t kEntryAlign = 8;
inline constexpr std::size_t kSnapshotId = 0;
inline constexpr std::size_t kLsn = 8;
inline constexpr std::size_t kCreatedAt = 16;
inline constexpr std::size_t kRootSize = archive::VecField::kSize;
inline constexpr std::size_t kRootAlign = archive::VecField::kAlign;

static_assert(kLsn == kSnapshotId + archive::StrField::kSize);
static_assert(kCreatedAt == kLsn + sizeof(std::uint64_t));
static_assert(kCreatedAt + sizeof(std::uint64_t) == kEntrySize);
static_assert(kEntrySize % kEntryAlign == 0, "the root follows the array at a multiple of 8");
static_assert(kRootSize == 8);

}  // namespace storage::snapshot::catalog_format
