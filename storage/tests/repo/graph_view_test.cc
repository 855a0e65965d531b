#include "storage/repo/graph_view.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "graph/graph_builders.h"
#include "storage/graph/apply.h"

namespace storage::repo {
namespace {

using namespace storage::graph::testing;

GraphView view_of(std::vector<wal::GraphOp> ops) {
  graph::GraphState state{IndexMemoryOptions{}};
  graph::apply(batch(std::move(ops)), state);
  return GraphView(std::move(state), "wal-lsn-007");
}

TEST(GraphViewTest, ReadsReturnCopiesInTheirFixedOrders) {
  const GraphView view = view_of({put(node(9, {}, "nine")), put(node(3, {}, "three")), put(node(12, {}, "twelve")),
                                  put(edge(3, 9, "r", 1, {{"k", "v"}})), put(edge(9, 3, "r")),
                                  record("key", {3, 9})});
  EXPECT_EQ(view.snapshot_id(), "wal-lsn-007");
  EXPECT_EQ(view.sorted_node_ids(), (std::vector<std::uint64_t>{3, 9, 12}));

  const std::vector<std::uint64_t> asked = {9, 3, 9, 4};
  std::vector<std::uint64_t> got;
  for (const auto& n : view.get_nodes(asked)) got.push_back(n.id);
  EXPECT_EQ(got, (std::vector<std::uint64_t>{3, 9, 9}));

  const std::vector<graph::EdgeKey> keys = {{3, 9, "r"}, {9, 3, "r"}, {3, 9, "r"}, {3, 9, "other"}};
  const graph::EdgePropertyMap expected = {{{3, 9, "r"}, {{"k", "v"}}}};
  EXPECT_EQ(view.edge_properties_of(keys), expected);
  EXPECT_TRUE(view.edge_properties_of(std::vector<graph::EdgeKey>{{9, 3, "r"}}).empty());
  EXPECT_EQ(view.store().edges_of(3), (std::vector<graph::AdjacentEdge>{{"r", 9, 1.0f}}));
}

TEST(GraphViewTest, HasEmbeddingsOnlyWithANonEmptyOne) {
  EXPECT_FALSE(view_of({}).has_embeddings());
  EXPECT_FALSE(view_of({put(node(1))}).has_embeddings());
  EXPECT_TRUE(view_of({put(node(1)), put(node(2, {0.5f, 0.5f}))}).has_embeddings());
}

TEST(GraphViewTest, EmbeddingDimensionIsTheLengthOfANonEmptyEmbedding) {
  EXPECT_EQ(view_of({}).embedding_dimension(), std::nullopt);
  EXPECT_EQ(view_of({put(node(1)), put(node(2))}).embedding_dimension(), std::nullopt);
  EXPECT_EQ(view_of({put(node(1)), put(node(2, {0.5f, 0.5f, 0.1f}))}).embedding_dimension(), 3u);
  // A node whose embedding was cleared by a later put no longer counts.
  EXPECT_EQ(view_of({put(node(2, {0.5f, 0.5f})), put(node(2))}).embedding_dimension(), std::nullopt);
}

}  // namespace
}  // namespace storage::repo
