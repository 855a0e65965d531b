#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "core/model/graph_records.h"
#include "storage/archive/archive_error.h"
#include "storage/archive/archive_format.h"
#include "storage/archive/archive_validator.h"
#include "storage/archive/archive_writer.h"
#include "storage/archive/known_embeddings.h"

// The graph records in archive form, shared by log entries and snapshot files.
//
// Archived Node, 40 bytes, alignment 8:     Archived Edge, 40 bytes, alignment 8:
//    0  u64       id                            0  u64       source
//    8  VecField  embedding (f32)               8  u64       target
//   16  StrField  text                         16  StrField  relation
//   24  MapField  properties                   24  f32       weight
//   36  4 zero bytes                           28  MapField  properties
//
// Parts, in writing and checking order. Node: padding to 4, the embedding, the text's bytes when
// out of line, the properties' SlotTable. Edge: the relation's bytes, the properties' SlotTable.
namespace storage::archive {

struct ArchivedNode {
  static constexpr std::size_t kSize = 40;
  static constexpr std::size_t kAlign = 8;
  static constexpr std::size_t kId = 0;
  static constexpr std::size_t kEmbedding = 8;
  static constexpr std::size_t kText = 16;
  static constexpr std::size_t kProperties = 24;
};
static_assert(ArchivedNode::kEmbedding == ArchivedNode::kId + sizeof(std::uint64_t));
static_assert(ArchivedNode::kText == ArchivedNode::kEmbedding + VecField::kSize);
static_assert(ArchivedNode::kProperties == ArchivedNode::kText + StrField::kSize);
static_assert(ArchivedNode::kProperties + MapField::kSize + 4 == ArchivedNode::kSize);

struct ArchivedEdge {
  static constexpr std::size_t kSize = 40;
  static constexpr std::size_t kAlign = 8;
  static constexpr std::size_t kSource = 0;
  static constexpr std::size_t kTarget = 8;
  static constexpr std::size_t kRelation = 16;
  static constexpr std::size_t kWeight = 24;
  static constexpr std::size_t kProperties = 28;
};
static_assert(ArchivedEdge::kRelation == ArchivedEdge::kTarget + sizeof(std::uint64_t));
static_assert(ArchivedEdge::kWeight == ArchivedEdge::kRelation + StrField::kSize);
static_assert(ArchivedEdge::kProperties == ArchivedEdge::kWeight + sizeof(float));
static_assert(ArchivedEdge::kProperties + MapField::kSize == ArchivedEdge::kSize);

struct NodeParts {
  VecPart embedding;
  StrPart text;
  MapPart properties;
};

struct EdgeParts {
  StrPart relation;
  MapPart properties;
};

// Writes the parts of `node`, which must outlive the parts. Error: EncodeFailed.
[[nodiscard]] std::expected<NodeParts, ArchiveError> put_node_parts(ArchiveWriter& writer,
                                                                    const core::model::Node& node);
// Fills the zeroed 40 bytes at `at` with `node` and its parts. Error: EncodeFailed.
[[nodiscard]] std::expected<void, ArchiveError> set_node(ArchiveWriter& writer, std::uint64_t at,
                                                         const core::model::Node& node,
                                                         const NodeParts& parts);
// Checks the parts of the archived node at `at`, which lies in the buffer.
[[nodiscard]] bool check_node(ArchiveValidator& validator, std::uint64_t at) noexcept;
// Converts a checked archived node. With `known`, an embedding it holds for the node's id with the
// same floats is shared rather than copied.
core::model::Node read_node(std::span<const std::byte> buffer, std::uint64_t at,
                            const KnownEmbeddings* known = nullptr);

[[nodiscard]] std::expected<EdgeParts, ArchiveError> put_edge_parts(ArchiveWriter& writer,
                                                                    const core::model::Edge& edge);
[[nodiscard]] std::expected<void, ArchiveError> set_edge(ArchiveWriter& writer, std::uint64_t at,
                                                         const core::model::Edge& edge,
                                                         const EdgeParts& parts);
[[nodiscard]] bool check_edge(ArchiveValidator& validator, std::uint64_t at) noexcept;
core::model::Edge read_edge(std::span<const std::byte> buffer, std::uint64_t at);

}  // namespace storage::archive
