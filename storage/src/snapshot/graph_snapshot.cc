/*
 * Decodes a graph snapshot from one archive buffer whose root record sits in its last kRootSize
 * bytes. decode checks where the root lies, then runs validate over the four vectors the root
 * points to (nodes, edges, idempotency records and edge properties) and every part inside them.
 * Only after that does it copy each element into the GraphSnapshot's own containers. Any failed
 * check yields nullopt, so a partly filled snapshot is never returned.
 */
#include "storage/snapshot/graph_snapshot.h"

#include "snapshot/snapshot_format.h"
#include "storage/archive/archive_validator.h"
#include "storage/archive/archived_records.h"

namespace storage::snapshot {

namespace {

namespace format = snapshot_format;
using archive::ArchiveValidator;
using archive::load;

// Checks run in order and stop at the first failure through &&. Each check_vec_with_parts call
// gets the element size and alignment, plus a callback that checks one element's nested parts at
// its offset.
bool validate(ArchiveValidator& v, std::uint64_t root) {
  return v.check_vec_with_parts(root + format::kNodes, archive::ArchivedNode::kSize, archive::ArchivedNode::kAlign,
                                [&](std::uint64_t at) { return archive::check_node(v, at); }) &&
         v.check_vec_with_parts(root + format::kEdges, format::Edge::kSize, format::Edge::kAlign,
                                [&](std::uint64_t at) { return v.check_str(at + format::Edge::kRelation); }) &&
         v.check_vec_with_parts(root + format::kIdempotency, format::Record::kSize, format::Record::kAlign,
                                [&](std::uint64_t at) {
                                  // An idempotency record holds a key string and a vector of
                                  // 64-bit node ids aligned as uint64_t.
                                  return v.check_str(at + format::Record::kKey) &&
                                         v.check_vec(at + format::Record::kNodeIds, sizeof(std::uint64_t),
                                                     alignof(std::uint64_t));
                                }) &&
         v.check_vec_with_parts(root + format::kEdgeProperties, format::EdgeProperties::kSize,
                                format::EdgeProperties::kAlign, [&](std::uint64_t at) {
                                  return v.check_str(at + format::EdgeProperties::kRelation) &&
                                         v.check_map(at + format::EdgeProperties::kProperties);
                                });
}

}  // namespace

std::optional<GraphSnapshot> GraphSnapshot::decode(std::span<const std::byte> bytes) {
  // The root offset must be a multiple of kRootAlign, so a buffer whose length minus kRootSize is
  // not is refused before any read, as is one shorter than the root.
  if (bytes.size() < format::kRootSize || (bytes.size() - format::kRootSize) % format::kRootAlign != 0) {
    return std::nullopt;
  }
  const std::uint64_t root = bytes.size() - format::kRootSize;
  ArchiveValidator v(bytes, root);
  // Validation covers the vectors read below; the lsn is read straight from the root.
  if (!validate(v, root)) return std::nullopt;

  GraphSnapshot snapshot;
  snapshot.lsn = load<std::uint64_t>(bytes, root + format::kLsn);

  const archive::VecPart nodes = archive::read_vec(bytes, root + format::kNodes);
  snapshot.nodes.reserve(nodes.count);
  for (std::uint64_t i = 0; i < nodes.count; ++i) {
    // Element i of each vector lies at its position plus i times the element size; edges, records
    // and properties follow the same rule.
    snapshot.nodes.push_back(archive::read_node(bytes, nodes.position + i * archive::ArchivedNode::kSize));
  }

  const archive::VecPart edges = archive::read_vec(bytes, root + format::kEdges);
  snapshot.edges.reserve(edges.count);
  for (std::uint64_t i = 0; i < edges.count; ++i) {
    const std::uint64_t at = edges.position + i * format::Edge::kSize;
    // Relation strings are copied into std::string, so the edges hold no view into bytes.
    snapshot.edges.push_back(SnapshotEdge{std::string(archive::read_str(bytes, at + format::Edge::kRelation)),
                                          load<std::uint64_t>(bytes, at + format::Edge::kSource),
                                          load<std::uint64_t>(bytes, at + format::Edge::kTarget),
                                          load<float>(bytes, at + format::Edge::kWeight)});
  }

  const archive::VecPart records = archive::read_vec(bytes, root + format::kIdempotency);
  snapshot.idempotency.reserve(records.count);
  for (std::uint64_t i = 0; i < records.count; ++i) {
    const std::uint64_t at = records.position + i * format::Record::kSize;
    snapshot.idempotency.push_back(repo::transaction::IdempotencyRecord{
        std::string(archive::read_str(bytes, at + format::Record::kKey)),
        archive::read_u64s(bytes, at + format::Record::kNodeIds)});
  }

  const archive::VecPart properties = archive::read_vec(bytes, root + format::kEdgeProperties);
  snapshot.edge_properties.reserve(properties.count);
  for (std::uint64_t i = 0; i < properties.count; ++i) {
    const std::uint64_t at = properties.position + i * format::EdgeProperties::kSize;
    snapshot.edge_properties.push_back(
        EdgeProperties{std::string(archive::read_str(bytes, at + format::EdgeProperties::kRelation)),
                       archive::read_map(bytes, at + format::EdgeProperties::kProperties),
                       load<std::uint64_t>(bytes, at + format::EdgeProperties::kSource),
                       load<std::uint64_t>(bytes, at + format::EdgeProperties::kTarget)});
  }
  return snapshot;
}

}  // namespace storage::snapshot
