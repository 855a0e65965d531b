#pragma once

#include <variant>

#include "storage/wal/wal_entry.h"

namespace storage::graph {

// One change a writer asks for: put a node, put an edge, or delete a node. Each alternative has the
// meaning and payload of the log operation of the same name. A plain value.
struct GraphMutation {
  std::variant<wal::PutNode, wal::PutEdge, wal::DeleteNode> body;

  friend bool operator==(const GraphMutation&, const GraphMutation&) = default;
};

}  // namespace storage::graph
