#pragma once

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
// An empty catalog is 8 zero bytes. No magic number, version or checksum. A reader takes the root
// from the last 8 bytes (4-aligned), the array must be 8-aligned and lie before the root, and the id
// bytes must lie before the array in ascending, non-overlapping entry order.
namespace storage::snapshot::catalog_format {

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
