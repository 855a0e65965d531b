#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>

#include "storage/archive/archive_format.h"
#include "storage/archive/archived_records.h"
#include "storage/wal/wal_entry.h"

// The archived WalEntry and GraphOp, 48 bytes, alignment 8. Byte 0 is the tag:
//
//   tag  variant                bytes 1-7  content
//   0    PutNode                zero       8-47: archived Node
//   1    PutEdge                zero       8-47: archived Edge
//   2    DeleteNode             zero       8-15: node id (u64); 16-47 zero
//   3    RecordIdempotency      1-3 zero   4-11: key StrField; 12-19: node ids VecField (u64,
//                                          aligned 8); 20-47 zero
//   4    Batch (root only)      1-3 zero   4-11: VecField of 48-byte GraphOps (aligned 8);
//                                          12-47 zero
//
// A payload is the root's parts, zero bytes to the next multiple of 8, then the root, which is
// always the last 48 bytes; the length is a multiple of 8. A Batch writes each op's parts in list
// order, pads to 8, then its GraphOp array.
namespace storage::wal::entry_format {

enum class Tag : std::uint8_t { PutNode = 0, PutEdge, DeleteNode, RecordIdempotency, Batch };

inline constexpr std::size_t kSize = 48;
inline constexpr std::size_t kAlign = 8;
inline constexpr std::size_t kTag = 0;
inline constexpr std::size_t kRecord = 8;    // the archived Node or Edge
inline constexpr std::size_t kDeleteId = 8;
inline constexpr std::size_t kKey = 4;
inline constexpr std::size_t kNodeIds = 12;
inline constexpr std::size_t kBatchOps = 4;

static_assert(kRecord + archive::ArchivedNode::kSize == kSize);
static_assert(kRecord + archive::ArchivedEdge::kSize == kSize);
static_assert(kRecord % archive::ArchivedNode::kAlign == 0);
static_assert(kNodeIds == kKey + archive::StrField::kSize);
static_assert(kNodeIds + archive::VecField::kSize <= kSize);
static_assert(kKey % archive::StrField::kAlign == 0 && kBatchOps % archive::VecField::kAlign == 0);

// The tags are the variant indexes.
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(Tag::PutNode), decltype(WalEntry::body)>, PutNode>);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(Tag::PutEdge), decltype(WalEntry::body)>, PutEdge>);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(Tag::DeleteNode), decltype(WalEntry::body)>, DeleteNode>);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(Tag::RecordIdempotency), decltype(WalEntry::body)>, RecordIdempotency>);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(Tag::Batch), decltype(WalEntry::body)>, Batch>);
static_assert(std::variant_size_v<decltype(GraphOp::body)> == static_cast<std::size_t>(Tag::Batch));
template <std::size_t... I>
constexpr bool same_leading_variants(std::index_sequence<I...>) {
  return (std::is_same_v<std::variant_alternative_t<I, decltype(GraphOp::body)>,
                         std::variant_alternative_t<I, decltype(WalEntry::body)>> && ...);
}
static_assert(same_leading_variants(std::make_index_sequence<4>{}));

}  // namespace storage::wal::entry_format
