/*
 * Writes and reads node and edge records of the archive in two steps: put_node_parts and
 * put_edge_parts append a record's variable-size data (embedding floats, text, property map)
 * through the writer and return their positions, and set_node and set_edge then fill the record's
 * fixed fields at `at` with ids, scalars and offsets to those parts. check_node and check_edge
 * have a validator test the fields that point elsewhere in the buffer. read_node and read_edge
 * load the fields back into model objects, and read_node can reuse an embedding already held in
 * memory when its stored bytes match.
 */
#include "storage/archive/archived_records.h"

#include <string>

namespace storage::archive {

// Appends the embedding, the text and the property map in that order and stops at the first
// failure; bytes appended by the parts before it stay in the writer.
std::expected<NodeParts, ArchiveError> put_node_parts(ArchiveWriter& writer, const core::model::Node& node) {
  NodeParts parts;
  auto embedding = writer.put_f32s(node.embedding);  // pads to 4 even for an empty embedding
  if (!embedding) return std::unexpected(embedding.error());
  parts.embedding = *embedding;
  auto text = writer.put_str(node.text);
  if (!text) return std::unexpected(text.error());
  parts.text = *text;
  auto properties = writer.put_map(node.properties);
  if (!properties) return std::unexpected(properties.error());
  parts.properties = *properties;
  return parts;
}

// The id is a plain store; the vec, str and map fields hold offsets relative to their own field,
// and these fail when the distance does not fit in 32 bits, so the first failure is returned and
// fields set before it stay written.
std::expected<void, ArchiveError> set_node(ArchiveWriter& writer, std::uint64_t at,
                                           const core::model::Node& node, const NodeParts& parts) {
  writer.set_u64(at + ArchivedNode::kId, node.id);
  if (auto r = writer.set_vec(at + ArchivedNode::kEmbedding, parts.embedding); !r) return r;
  if (auto r = writer.set_str(at + ArchivedNode::kText, parts.text); !r) return r;
  return writer.set_map(at + ArchivedNode::kProperties, parts.properties);
}

// The id holds no offset and is not checked; only the three fields that point into the buffer are.
bool check_node(ArchiveValidator& validator, std::uint64_t at) noexcept {
  return validator.check_vec(at + ArchivedNode::kEmbedding, sizeof(float), alignof(float)) &&
         validator.check_str(at + ArchivedNode::kText) &&
         validator.check_map(at + ArchivedNode::kProperties);
}

// With `known`, the stored floats are compared byte for byte with the embedding held for this id,
// and on a match the held vector is copied instead of decoding the floats from the buffer;
// otherwise, or without `known`, read_f32s decodes them.
core::model::Node read_node(std::span<const std::byte> buffer, std::uint64_t at, const KnownEmbeddings* known) {
  const auto id = load<std::uint64_t>(buffer, at + ArchivedNode::kId);
  const core::model::Embedding* held = nullptr;
  if (known != nullptr) {
    const VecPart part = read_vec(buffer, at + ArchivedNode::kEmbedding);
    // The count is widened to size_t before multiplying, so a count of 2^31 gives 2^33 bytes
    // instead of wrapping in 32 bits.
    held = known->matching(id, buffer.subspan(part.position, std::size_t{part.count} * sizeof(float)));
  }
  return core::model::Node{id, held != nullptr ? *held : read_f32s(buffer, at + ArchivedNode::kEmbedding),
                           std::string(read_str(buffer, at + ArchivedNode::kText)),
                           read_map(buffer, at + ArchivedNode::kProperties)};
}

// An edge has no embedding, so only the relation text and the property map are appended, in that
// order.
std::expected<EdgeParts, ArchiveError> put_edge_parts(ArchiveWriter& writer, const core::model::Edge& edge) {
  EdgeParts parts;
  auto relation = writer.put_str(edge.relation);
  if (!relation) return std::unexpected(relation.error());
  parts.relation = *relation;
  auto properties = writer.put_map(edge.properties);
  if (!properties) return std::unexpected(properties.error());
  parts.properties = *properties;
  return parts;
}

// Source, target and weight are plain stores; the relation and property fields can fail in the
// same way as a node's.
std::expected<void, ArchiveError> set_edge(ArchiveWriter& writer, std::uint64_t at,
                                           const core::model::Edge& edge, const EdgeParts& parts) {
  writer.set_u64(at + ArchivedEdge::kSource, edge.source);
  writer.set_u64(at + ArchivedEdge::kTarget, edge.target);
  if (auto r = writer.set_str(at + ArchivedEdge::kRelation, parts.relation); !r) return r;
  writer.set_f32(at + ArchivedEdge::kWeight, edge.weight);
  return writer.set_map(at + ArchivedEdge::kProperties, parts.properties);
}

// Source, target and weight hold no offsets and are not checked.
bool check_edge(ArchiveValidator& validator, std::uint64_t at) noexcept {
  return validator.check_str(at + ArchivedEdge::kRelation) &&
         validator.check_map(at + ArchivedEdge::kProperties);
}

core::model::Edge read_edge(std::span<const std::byte> buffer, std::uint64_t at) {
  return core::model::Edge{load<std::uint64_t>(buffer, at + ArchivedEdge::kSource),
                           load<std::uint64_t>(buffer, at + ArchivedEdge::kTarget),
                           std::string(read_str(buffer, at + ArchivedEdge::kRelation)),
                           load<float>(buffer, at + ArchivedEdge::kWeight),
                           read_map(buffer, at + ArchivedEdge::kProperties)};
}

}  // namespace storage::archive
