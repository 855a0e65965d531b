/*
 * Builds snapshot file bytes with an ArchiveWriter, writes them to disk, and derives snapshots
 * from an in-memory graph state. encode_snapshot writes nodes, edges, idempotency records and edge
 * properties in that order, each through put_list. It then appends a root holding the lsn and the
 * four list references. snapshot_of sorts nodes, records and properties, so their order does not
 * depend on how the state's containers iterate.
 */
#include "storage/testing/snapshot_writer.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <tuple>
#include <variant>

#include "snapshot/snapshot_format.h"
#include "storage/archive/archive_writer.h"
#include "storage/archive/archived_records.h"
#include "storage/snapshot/snapshot_files.h"

namespace storage::testing {

namespace {

namespace format = snapshot::snapshot_format;
using archive::ArchiveErrc;
using archive::ArchiveError;
using archive::ArchiveWriter;

// Returned for lists whose count does not fit the u32 count a VecPart holds.
constexpr ArchiveError kEncodeFailed{ArchiveErrc::EncodeFailed};

// Writes the parts of every element, then the zeroed element array, then fills each element.
template <typename T, typename Parts, typename PutParts, typename SetElement>
std::expected<archive::VecPart, ArchiveError> put_list(ArchiveWriter& w, const std::vector<T>& list,
                                                       std::size_t size, std::size_t alignment,
                                                       PutParts&& put_parts, SetElement&& set_element) {
  // Counts are stored as u32, so a longer list is rejected before any of its bytes are written.
  if (list.size() > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(kEncodeFailed);
  // parts[i] keeps what was written for list[i] until its element is filled in.
  std::vector<Parts> parts;
  parts.reserve(list.size());
  for (const T& element : list) {
    auto written = put_parts(element);
    if (!written) return std::unexpected(written.error());
    parts.push_back(*written);
  }
  // The padding makes the array start on the element alignment. Elements sit at array + i·size;
  // three 24-byte elements at offset 96 land at 96, 120 and 144.
  w.pad_to(alignment);
  const std::uint64_t array = w.put_zeros(list.size() * size);
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The first failing element ends the list and its error ends the whole encode.
    if (auto set = set_element(array + i * size, list[i], parts[i]); !set) return std::unexpected(set.error());
  }
  return archive::VecPart{array, static_cast<std::uint32_t>(list.size())};
}

// The key string and node-id vector written for one idempotency record.
struct RecordParts {
  archive::StrPart key;
  archive::VecPart node_ids;
};

// The relation string and property map written for one edge-properties element.
struct PropertyParts {
  archive::StrPart relation;
  archive::MapPart properties;
};

}  // namespace

std::expected<std::vector<std::byte>, ArchiveError> encode_snapshot(const snapshot::GraphSnapshot& s) {
  ArchiveWriter w;
  // Nodes go through the archive's own node helpers, so their elements have the ArchivedNode
  // layout.
  auto nodes = put_list<core::model::Node, archive::NodeParts>(
      w, s.nodes, archive::ArchivedNode::kSize, archive::ArchivedNode::kAlign,
      [&](const core::model::Node& n) { return archive::put_node_parts(w, n); },
      [&](std::uint64_t at, const core::model::Node& n, const archive::NodeParts& p) {
        return archive::set_node(w, at, n, p);
      });
  if (!nodes) return std::unexpected(nodes.error());

  // An edge's only variable-length part is its relation. Source, target and weight are fixed
  // fields set directly in the element.
  auto edges = put_list<snapshot::SnapshotEdge, archive::StrPart>(
      w, s.edges, format::Edge::kSize, format::Edge::kAlign,
      [&](const snapshot::SnapshotEdge& e) { return w.put_str(e.relation); },
      [&](std::uint64_t at, const snapshot::SnapshotEdge& e,
          const archive::StrPart& relation) -> std::expected<void, ArchiveError> {
        w.set_u64(at + format::Edge::kSource, e.source);
        w.set_u64(at + format::Edge::kTarget, e.target);
        w.set_f32(at + format::Edge::kWeight, e.weight);
        return w.set_str(at + format::Edge::kRelation, relation);
      });
  if (!edges) return std::unexpected(edges.error());

  auto records = put_list<repo::transaction::IdempotencyRecord, RecordParts>(
      w, s.idempotency, format::Record::kSize, format::Record::kAlign,
      [&](const repo::transaction::IdempotencyRecord& r) -> std::expected<RecordParts, ArchiveError> {
        auto key = w.put_str(r.key);
        if (!key) return std::unexpected(key.error());
        auto ids = w.put_u64s(r.node_ids);
        if (!ids) return std::unexpected(ids.error());
        return RecordParts{*key, *ids};
      },
      [&](std::uint64_t at, const repo::transaction::IdempotencyRecord&,
          const RecordParts& p) -> std::expected<void, ArchiveError> {
        if (auto r = w.set_str(at + format::Record::kKey, p.key); !r) return r;
        return w.set_vec(at + format::Record::kNodeIds, p.node_ids);
      });
  if (!records) return std::unexpected(records.error());

  auto properties = put_list<snapshot::EdgeProperties, PropertyParts>(
      w, s.edge_properties, format::EdgeProperties::kSize, format::EdgeProperties::kAlign,
      [&](const snapshot::EdgeProperties& e) -> std::expected<PropertyParts, ArchiveError> {
        auto relation = w.put_str(e.relation);
        if (!relation) return std::unexpected(relation.error());
        auto map = w.put_map(e.properties);
        if (!map) return std::unexpected(map.error());
        return PropertyParts{*relation, *map};
      },
      [&](std::uint64_t at, const snapshot::EdgeProperties& e,
          const PropertyParts& p) -> std::expected<void, ArchiveError> {
        w.set_u64(at + format::EdgeProperties::kSource, e.source);
        w.set_u64(at + format::EdgeProperties::kTarget, e.target);
        if (auto r = w.set_str(at + format::EdgeProperties::kRelation, p.relation); !r) return r;
        return w.set_map(at + format::EdgeProperties::kProperties, p.properties);
      });
  if (!properties) return std::unexpected(properties.error());

  // The root goes after all four lists, once their VecParts are known, so it can refer back to
  // them.
  w.pad_to(format::kRootAlign);
  const std::uint64_t root = w.put_zeros(format::kRootSize);
  w.set_u64(root + format::kLsn, s.lsn);
  if (auto r = w.set_vec(root + format::kNodes, *nodes); !r) return std::unexpected(r.error());
  if (auto r = w.set_vec(root + format::kEdges, *edges); !r) return std::unexpected(r.error());
  if (auto r = w.set_vec(root + format::kIdempotency, *records); !r) return std::unexpected(r.error());
  if (auto r = w.set_vec(root + format::kEdgeProperties, *properties); !r) return std::unexpected(r.error());
  return w.finish();
}

std::expected<std::filesystem::path, std::error_code> write_snapshot_bytes(const std::filesystem::path& directory,
                                                                          std::uint64_t lsn,
                                                                          const std::vector<std::byte>& bytes) {
  std::error_code ec;
  // An existing directory is not an error, and failures come back through ec instead of an
  // exception.
  std::filesystem::create_directories(directory, ec);
  if (ec) return std::unexpected(ec);
  const std::filesystem::path path = directory / snapshot::snapshot_file_name(lsn);
  // trunc replaces an existing file of the same lsn.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // The stream state after close covers open, write and close failures. All of them become
  // io_error, since ofstream gives no error code.
  if (!out) return std::unexpected(std::make_error_code(std::errc::io_error));
  return path;
}

std::expected<std::filesystem::path, std::error_code> write_snapshot_file(const std::filesystem::path& directory,
                                                                         const snapshot::GraphSnapshot& snapshot) {
  auto bytes = encode_snapshot(snapshot);
  // Every encode failure maps to value_too_large, and the archive error's detail is dropped.
  if (!bytes) return std::unexpected(std::make_error_code(std::errc::value_too_large));
  return write_snapshot_bytes(directory, snapshot.lsn, *bytes);
}

snapshot::GraphSnapshot snapshot_of(const graph::GraphState& state, std::uint64_t lsn) {
  snapshot::GraphSnapshot s;
  s.lsn = lsn;
  // The nodes' order in the state's container is discarded by the sort by id.
  for (const auto& [id, node] : state.nodes) s.nodes.push_back(node);
  std::sort(s.nodes.begin(), s.nodes.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  for (const core::model::Node& node : s.nodes) {
    // Edges are collected after the node sort, so they come grouped by source in ascending id,
    // each group in stored order. Adjacency of ids that are not nodes is never visited.
    for (const graph::AdjacentEdge& e : state.store.edges_of(node.id)) {
      s.edges.push_back(snapshot::SnapshotEdge{e.relation, node.id, e.target, e.weight});
    }
  }
  for (const auto& [key, ids] : state.idempotency) s.idempotency.push_back({key, ids});
  // Records come out ascending by key.
  std::sort(s.idempotency.begin(), s.idempotency.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  for (const auto& [key, properties] : state.edge_properties) {
    s.edge_properties.push_back(snapshot::EdgeProperties{key.relation, properties, key.source, key.target});
  }
  // Edge properties come out ascending by (source, target, relation): (1, 2, "b") comes before (1,
  // 3, "a").
  std::sort(s.edge_properties.begin(), s.edge_properties.end(), [](const auto& a, const auto& b) {
    return std::tie(a.source, a.target, a.relation) < std::tie(b.source, b.target, b.relation);
  });
  return s;
}

}  // namespace storage::testing
