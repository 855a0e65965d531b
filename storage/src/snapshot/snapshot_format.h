#pragma once

#include <cstddef>
#include <cstdint>

#include "storage/archive/archive_format.h"
#include "storage/archive/archived_records.h"

// A snapshot file: the whole graph as it stood at one log position, as one archive buffer (see
// archive_format.h and archived_records.h) whose root fills the last 40 bytes; the file's length
// minus 40 is a multiple of 8.
//
// Root, GraphSnapshot, 40 bytes, alignment 8:
//    0  u64       lsn              the log position; equals the lsn in the file's name
//    8  VecField  nodes            archived Node, 40 bytes, alignment 8
//   16  VecField  edges            SnapshotEdge, 32 bytes, alignment 8
//   24  VecField  idempotency      IdempotencyRecord, 16 bytes, alignment 4
//   32  VecField  edge_properties  EdgeProperties, 40 bytes, alignment 8
//
// SnapshotEdge, 32 bytes:            IdempotencyRecord, 16 bytes:    EdgeProperties, 40 bytes:
//    0  u64       source                0  StrField  key               0  u64       source
//    8  u64       target                8  VecField  node_ids (u64,    8  u64       target
//   16  StrField  relation                           aligned 8)       16  StrField  relation
//   24  f32       weight                                              24  MapField  properties
//   28  4 zero bytes                                                  36  4 zero bytes
//
// In the file, in this order: the nodes' parts, the node array; the edges' parts, the edge array;
// the records' parts (key bytes, then ids), the record array; the edge properties' parts (relation
// bytes, then SlotTable), their array; the root. A reader checks them in the same order.
namespace storage::snapshot::snapshot_format {

inline constexpr std::size_t kRootSize = 40;
inline constexpr std::size_t kRootAlign = 8;
inline constexpr std::size_t kLsn = 0;
inline constexpr std::size_t kNodes = 8;
inline constexpr std::size_t kEdges = 16;
inline constexpr std::size_t kIdempotency = 24;
inline constexpr std::size_t kEdgeProperties = 32;
static_assert(kNodes == kLsn + sizeof(std::uint64_t));
static_assert(kEdgeProperties + archive::VecField::kSize == kRootSize);

struct Edge {
  static constexpr std::size_t kSize = 32;
  static constexpr std::size_t kAlign = 8;
  static constexpr std::size_t kSource = 0;
  static constexpr std::size_t kTarget = 8;
  static constexpr std::size_t kRelation = 16;
  static constexpr std::size_t kWeight = 24;
};
static_assert(Edge::kWeight == Edge::kRelation + archive::StrField::kSize);
static_assert(Edge::kWeight + sizeof(float) + 4 == Edge::kSize);

struct Record {
  static constexpr std::size_t kSize = 16;
  static constexpr std::size_t kAlign = 4;
  static constexpr std::size_t kKey = 0;
  static constexpr std::size_t kNodeIds = 8;
};
static_assert(Record::kNodeIds + archive::VecField::kSize == Record::kSize);

struct EdgeProperties {
  static constexpr std::size_t kSize = 40;
  static constexpr std::size_t kAlign = 8;
  static constexpr std::size_t kSource = 0;
  static constexpr std::size_t kTarget = 8;
  static constexpr std::size_t kRelation = 16;
  static constexpr std::size_t kProperties = 24;
};
static_assert(EdgeProperties::kProperties == EdgeProperties::kRelation + archive::StrField::kSize);
static_assert(EdgeProperties::kProperties + archive::MapField::kSize + 4 == EdgeProperties::kSize);

static_assert(archive::ArchivedNode::kSize == 40 && archive::ArchivedNode::kAlign == 8);
static_assert(kRootSize % kRootAlign == 0);

}  // namespace storage::snapshot::snapshot_format
