#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/model/graph_records.h"
#include "storage/graph/edge_key.h"
#include "storage/graph/graph_store.h"
#include "storage/repo/index_memory.h"

namespace storage::graph {

// Nodes by id.
using NodeMap = std::unordered_map<std::uint64_t, core::model::Node>;
// The node ids the first ingest under an idempotency key produced, by key.
using IdempotencyMap = std::unordered_map<std::string, std::vector<std::uint64_t>>;

// A whole in-memory graph in its four parts, as recovery, snapshot loading and read views rebuild
// it. The repository keeps the same four parts, each behind its own lock. Owned by one thread while
// it is rebuilt, read-only afterwards. Movable, not copyable.
struct GraphState {
  // An empty graph whose store is built with `index_options`.
  explicit GraphState(const repo::IndexMemoryOptions& index_options) : store(index_options) {}

  GraphStore store;
  NodeMap nodes;
  IdempotencyMap idempotency;
  EdgePropertyMap edge_properties;
};

}  // namespace storage::graph
