#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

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
//   0   8  magic       the bytes "ocatlg02"
//   8   8  catalog_id  u64, random and never 0: the identity a journal names (catalog_journal.h)
//  16   4  g           u32, the count of unplaced lsns that follow
//  20   4  zero
//  24  8g  lsns        u64 each, ascending: the entries after which recorded entries were lost
//                      (SnapshotCatalogEntry::unplaced_after)
//  24+8g 4 crc32       CRC-32 (IEEE) of every byte before it
//  28+8g 4 zero
// Its size is a multiple of 8, so the encoding after it keeps its alignment. A file that does not
// start with the magic was written by an earlier version: it has no identity and no unplaced
// entries.
namespace storage::snapshot::catalog_format {

inline constexpr std::array<std::byte, 8> kHeaderMagic = {std::byte{'o'}, std::byte{'c'}, std::byte{'a'},
                                                          std::byte{'t'}, std::byte{'l'}, std::byte{'g'},
                                                          std::byte{'0'}, std::byte{'2'}};
inline constexpr std::size_t kHeaderCatalogId = 8;
inline constexpr std::size_t kHeaderUnplacedCount = 16;
inline constexpr std::size_t kHeaderUnplaced = 24;
inline constexpr std::size_t kHeaderTrailer = 8;  // the crc32 and its zero padding

static_assert(kHeaderCatalogId == kHeaderMagic.size());
static_assert(kHeaderUnplacedCount == kHeaderCatalogId + sizeof(std::uint64_t));
static_assert(kHeaderUnplaced == kHeaderUnplacedCount + 2 * sizeof(std::uint32_t));
static_assert(kHeaderUnplaced % 8 == 0 && kHeaderTrailer % 8 == 0, "the encoding after the header stays 8-aligned");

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
