#pragma once

#include <cstdint>
#include <set>

#include <gtest/gtest.h>

#include "storage/graph/graph_state.h"

namespace storage::repo::testing {

// Expects two rebuilt graphs to hold the same nodes, adjacency lists (in stored order), idempotency
// records, edge properties and number of indexed vectors.
inline void expect_same_graph(const graph::GraphState& got, const graph::GraphState& want) {
  EXPECT_EQ(got.nodes, want.nodes);
  EXPECT_EQ(got.idempotency, want.idempotency);
  EXPECT_EQ(got.edge_properties, want.edge_properties);
  std::set<std::uint64_t> ids;
  for (const auto& [id, node] : got.nodes) ids.insert(id);
  for (const auto& [id, node] : want.nodes) ids.insert(id);
  for (std::uint64_t id : ids) {
    SCOPED_TRACE(id);
    EXPECT_EQ(got.store.edges_of(id), want.store.edges_of(id));
  }
  EXPECT_EQ(got.store.index().len(), want.store.index().len());
  EXPECT_EQ(got.store.index().dimension(), want.store.index().dimension());
}

}  // namespace storage::repo::testing
