#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/model/graph_records.h"
#include "core/model/string_map.h"
#include "storage/repo/transaction.h"

namespace storage::snapshot {

// One adjacency entry of a snapshot; its properties are kept apart in `edge_properties`.
struct SnapshotEdge {
  std::string relation;
  std::uint64_t source = 0;
  std::uint64_t target = 0;
  float weight = 0.0f;

  friend bool operator==(const SnapshotEdge&, const SnapshotEdge&) = default;
};

// The properties of one edge of a snapshot.
struct EdgeProperties {
  std::string relation;
  core::model::StringMap properties;
  std::uint64_t source = 0;
  std::uint64_t target = 0;

  friend bool operator==(const EdgeProperties&, const EdgeProperties&) = default;
};

// A whole graph as it stood at one log position, decoded from a snapshot file (see
// snapshot_format.h for the bytes). Snapshot files are placed by an outside tool or an operator;
// the system only reads them. A plain value.
struct GraphSnapshot {
  std::uint64_t lsn = 0;
  std::vector<core::model::Node> nodes;
  std::vector<SnapshotEdge> edges;
  std::vector<repo::transaction::IdempotencyRecord> idempotency;
  std::vector<EdgeProperties> edge_properties;

  // Validates the whole file before converting anything: at least 40 bytes, a length minus 40
  // that is a multiple of 8, and every part checked in file order. Strings and lists are copied,
  // maps rebuilt from their occupied slots. Safe on any input; nullopt when any check fails.
  [[nodiscard]] static std::optional<GraphSnapshot> decode(std::span<const std::byte> bytes);

  friend bool operator==(const GraphSnapshot&, const GraphSnapshot&) = default;
};

}  // namespace storage::snapshot
