#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/model/graph_records.h"
#include "storage/archive/archive_error.h"
#include "storage/archive/known_embeddings.h"

namespace storage::wal {

// Insert or replace one node by id.
struct PutNode {
  core::model::Node node;
  friend bool operator==(const PutNode&, const PutNode&) = default;
};

// Add one edge.
struct PutEdge {
  core::model::Edge edge;
  friend bool operator==(const PutEdge&, const PutEdge&) = default;
};

// Remove one node by id.
struct DeleteNode {
  std::uint64_t id = 0;
  friend bool operator==(const DeleteNode&, const DeleteNode&) = default;
};

// Remember which nodes an idempotency key produced.
struct RecordIdempotency {
  std::string key;
  std::vector<std::uint64_t> node_ids;
  friend bool operator==(const RecordIdempotency&, const RecordIdempotency&) = default;
};

// One change to the graph. The variant index is the archived tag (0 to 3).
struct GraphOp {
  std::variant<PutNode, PutEdge, DeleteNode, RecordIdempotency> body;
  friend bool operator==(const GraphOp&, const GraphOp&) = default;
};

// Changes applied in list order. Every commit writes one; a batch cannot nest.
struct Batch {
  std::vector<GraphOp> ops;
  friend bool operator==(const Batch&, const Batch&) = default;
};

// The payload of one frame of the graph log. The variant index is the archived tag (0 to 4).
// A plain value.
struct WalEntry {
  std::variant<PutNode, PutEdge, DeleteNode, RecordIdempotency, Batch> body;

  // The archive bytes of this entry, exactly the encoded length. Error: EncodeFailed when a text
  // is 2^30 bytes or longer, a count exceeds 32 bits, or the payload would reach 2 GiB; nothing is
  // returned then.
  [[nodiscard]] std::expected<std::vector<std::byte>, archive::ArchiveError> encode() const;

  // Validates the whole payload, then converts it. Safe on any input: every length and offset is
  // checked before use and nothing is allocated before validation has passed. Error:
  // InvalidArchive, without detail, when any check fails. With `known`, a node's embedding that
  // it holds with the same floats is shared rather than copied.
  [[nodiscard]] static std::expected<WalEntry, archive::ArchiveError> decode(
      std::span<const std::byte> payload, const archive::KnownEmbeddings* known = nullptr);

  friend bool operator==(const WalEntry&, const WalEntry&) = default;
};

}  // namespace storage::wal
