/*
 * Tests GraphView reads over a graph made by applying one batch of ops to a fresh GraphState:
 * sorted ids, node lookups, edge properties and the embedding counts. Each view is built by
 * view_of with the fixed snapshot id "wal-lsn-007". CountingIndex wraps an HnswIndex and counts
 * the vectors its deferred build reads when searched, so the last test can check that a view whose
 * index changes were deferred answers reads and a search with zero such reads, even after the view
 * is moved.
 */
#include "storage/repo/graph_view.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "graph/graph_builders.h"
#include "storage/graph/apply.h"
#include "storage/index/hnsw/hnsw_index.h"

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

  // Node 9 asked twice and unknown node 4 show that the result comes back in id order, keeps
  // duplicates and drops ids that are absent.
  const std::vector<std::uint64_t> asked = {9, 3, 9, 4};
  std::vector<std::uint64_t> got;
  for (const auto& n : view.get_nodes(asked)) got.push_back(n.id);
  EXPECT_EQ(got, (std::vector<std::uint64_t>{3, 9, 9}));

  // Of these keys only (3, 9, "r") has properties; its duplicate adds nothing, (9, 3, "r") was put
  // without properties and "other" was never put.
  const std::vector<graph::EdgeKey> keys = {{3, 9, "r"}, {9, 3, "r"}, {3, 9, "r"}, {3, 9, "other"}};
  const graph::EdgePropertyMap expected = {{{3, 9, "r"}, {{"k", "v"}}}};
  EXPECT_EQ(view.edge_properties_of(keys), expected);
  EXPECT_TRUE(view.edge_properties_of(std::vector<graph::EdgeKey>{{9, 3, "r"}}).empty());
  // The weight 1 given to the edge from 3 to 9 comes back as 1.0f, and 3's list holds only its
  // outgoing edge.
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

// An HnswIndex that counts the vectors its deferred build reads.
class CountingIndex final : public index::hnsw::VectorIndex {
 public:
  explicit CountingIndex(int& reads) : reads_(reads) {}
  void insert(std::uint64_t id, std::span<const float> vector) override { inner_.insert(id, vector); }
  bool remove(std::uint64_t id) override { return inner_.remove(id); }
  std::vector<index::hnsw::ScoredId> search(std::span<const float> query, std::size_t k) const override {
    return inner_.search(query, k);
  }
  std::vector<index::hnsw::ScoredId> search_among(std::span<const float> query, std::size_t k,
                                                  const index::hnsw::IdSelection& ids) const override {
    return inner_.search_among(query, k, ids);
  }
  bool contains(std::uint64_t id) const override { return inner_.contains(id); }
  std::size_t len() const override { return inner_.len(); }
  bool is_empty() const override { return inner_.is_empty(); }
  std::optional<std::size_t> dimension() const override { return inner_.dimension(); }
  void defer_changes() override { inner_.defer_changes(); }
  void apply_deferred(const index::hnsw::VectorLookup& lookup) override { inner_.apply_deferred(lookup); }
  void apply_deferred_when_searched(index::hnsw::VectorLookup lookup) override {
    // Each id the deferred build looks up goes through this wrapper, which bumps the caller's
    // counter before delegating.
    inner_.apply_deferred_when_searched([this, lookup = std::move(lookup)](std::uint64_t id) {
      ++reads_;
      return lookup(id);
    });
  }

 private:
  // Refers to the test's counter, which must outlive the index.
  int& reads_;
  index::hnsw::HnswIndex inner_;
};

// A view rebuilt with a deferred index answers every graph read and every search without building
// it: the search compares the view's own vectors, also after the view moved.
TEST(GraphViewTest, DeferredIndexIsNeverBuilt) {
  int reads = 0;
  graph::GraphState state{IndexMemoryOptions{}};
  // The store is replaced before anything is applied so that every put reaches the counting index.
  state.store = graph::GraphStore(IndexMemoryOptions{}, std::make_unique<CountingIndex>(reads));
  // Deferring before the apply keeps the two embeddings from being inserted as they are put.
  state.store.defer_index_changes();
  const std::vector<float> a = {1, 0, 0}, b = {0, 1, 0};
  graph::apply(batch({put(node(1, a)), put(node(2, b)), put(node(3)), put(edge(1, 2, "r"))}), state);
  std::optional<GraphView> moved;
  {
    GraphView view(std::move(state), "wal-lsn-1");
    EXPECT_TRUE(view.has_embeddings());
    EXPECT_EQ(view.sorted_node_ids(), (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(view.store().edges_of(1).size(), 1u);
    // Only nodes 1 and 2 carry vectors; node 3 has none.
    EXPECT_EQ(view.vector_count(), 2u);
    EXPECT_EQ(view.vector_dimension(), std::optional<std::size_t>(3));
    moved.emplace(std::move(view));
  }
  EXPECT_EQ(reads, 0);
  // The query equals node 2's vector, so with k of 1 it must be the single hit.
  const auto hits = moved->search_with_session(b, 1, nullptr);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].first, 2u);
  EXPECT_EQ(reads, 0);
}

}  // namespace
}  // namespace storage::repo
