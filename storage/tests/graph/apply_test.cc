#include "storage/graph/apply.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "graph/graph_builders.h"
#include "storage/index/hnsw/hnsw_index.h"

namespace storage::graph {
namespace {

using namespace storage::graph::testing;
using core::model::Node;
using core::model::StringMap;

using PropertyTable = std::map<std::tuple<std::uint64_t, std::uint64_t, std::string>, StringMap>;

// What the whole graph should hold after a step.
struct Expected {
  std::map<std::uint64_t, Node> nodes;
  std::map<std::uint64_t, std::vector<AdjacentEdge>> adjacency;  // sources not listed have no edges
  PropertyTable edge_properties;
  std::map<std::string, std::vector<std::uint64_t>> idempotency;
  MapIndex::Contents vectors;
};

// A graph whose vector index keeps its contents where the test can read them.
struct ObservedGraph {
  ObservedGraph() : vectors(std::make_shared<MapIndex::Contents>()), state(repo::IndexMemoryOptions{}) {
    state.store = GraphStore(repo::IndexMemoryOptions{}, std::make_unique<MapIndex>(vectors));
  }

  void expect(const Expected& want, std::uint64_t max_id) const {
    EXPECT_EQ((std::map<std::uint64_t, Node>(state.nodes.begin(), state.nodes.end())), want.nodes);
    for (std::uint64_t id = 0; id <= max_id; ++id) {
      SCOPED_TRACE("adjacency of " + std::to_string(id));
      const auto it = want.adjacency.find(id);
      EXPECT_EQ(state.store.edges_of(id), it == want.adjacency.end() ? std::vector<AdjacentEdge>{} : it->second);
    }
    PropertyTable properties;
    for (const auto& [key, props] : state.edge_properties) properties[{key.source, key.target, key.relation}] = props;
    EXPECT_EQ(properties, want.edge_properties);
    EXPECT_EQ((std::map<std::string, std::vector<std::uint64_t>>(state.idempotency.begin(), state.idempotency.end())),
              want.idempotency);
    EXPECT_EQ(*vectors, want.vectors);
  }

  std::shared_ptr<MapIndex::Contents> vectors;
  GraphState state;
};

wal::WalEntry through_log(const wal::WalEntry& entry) {
  auto encoded = entry.encode();
  EXPECT_TRUE(encoded.has_value());
  auto decoded = wal::WalEntry::decode(encoded.value_or(std::vector<std::byte>{}));
  EXPECT_TRUE(decoded.has_value());
  return decoded.value_or(wal::WalEntry{});
}

// Applies batches one after the other to a live graph and, through encoding and decoding, to a
// replayed one, which takes the decoded entry's contents instead of copying them; both must hold
// exactly what each step should leave.
TEST(ApplyTest, BatchesChangeEveryPartAsLoggedAndReplayRebuildsTheSameGraph) {
  ObservedGraph live;
  ObservedGraph replayed;
  Expected want;
  auto step = [&](const std::string& name, const wal::WalEntry& entry) {
    SCOPED_TRACE(name);
    apply(entry, live.state);
    apply(through_log(entry), replayed.state);
    live.expect(want, 5);
    replayed.expect(want, 5);
  };

  want.nodes = {{1, node(1, {1, 0})}, {2, node(2, {0, 1}, "two")}, {3, node(3, {}, "three", {{"p", "q"}})}};
  want.adjacency = {{1, {{"cites", 2, 0.5f}, {"cites", 3, 0.25f}}}, {2, {{"mentions", 3, 1.0f}}}};
  want.edge_properties = {{{1, 2, "cites"}, {{"w", "a"}}}, {{2, 3, "mentions"}, {{"src", "x"}}}};
  want.idempotency = {{"doc-a", {1, 2, 3}}};
  want.vectors = {{1, {1, 0}}, {2, {0, 1}}};
  step("first batch", batch({put(node(1, {1, 0})), put(node(2, {0, 1}, "two")),
                             put(node(3, {}, "three", {{"p", "q"}})), put(edge(1, 2, "cites", 0.5f, {{"w", "a"}})),
                             put(edge(1, 3, "cites", 0.25f)), put(edge(2, 3, "mentions", 1.0f, {{"src", "x"}})),
                             record("doc-a", {1, 2, 3})}));

  // A re-put node loses its vector when the new embedding is empty and keeps its edges; a re-logged
  // edge moves to the end with the new weight, and without properties clears the stored ones; a
  // second record for a known key is ignored.
  want.nodes[1] = node(1, {}, "one again");
  want.nodes[4] = node(4, {1, 1});
  want.adjacency[1] = {{"cites", 3, 0.25f}, {"cites", 2, 0.75f}, {"refers", 2, 0.125f}};
  want.edge_properties = {{{2, 3, "mentions"}, {{"src", "x"}}}, {{1, 2, "refers"}, {{"k", "v"}}}};
  want.idempotency["doc-b"] = {4};
  want.vectors = {{2, {0, 1}}, {4, {1, 1}}};
  step("second batch", batch({put(node(1, {}, "one again")), put(edge(1, 2, "cites", 0.75f)),
                              put(edge(1, 2, "refers", 0.125f, {{"k", "v"}})), record("doc-a", {9}),
                              record("doc-b", {4}), put(node(4, {1, 1}))}));

  // Deleting a node takes its vector, its outgoing list, the entries pointing at it and the
  // properties of every edge touching it; idempotency records naming it stay. Deleting an unknown
  // id changes nothing. An edge may name a node that does not exist.
  want.nodes.erase(2);
  want.adjacency = {{1, {{"cites", 3, 0.25f}}}, {4, {{"cites", 3, 2.0f}, {"cites", 5, 1.0f}}}};
  want.edge_properties = {{{4, 3, "cites"}, {{"z", "z"}}}};
  want.vectors = {{4, {1, 1}}};
  step("third batch", batch({del(2), del(99), put(edge(4, 3, "cites", 2.0f, {{"z", "z"}})),
                             put(edge(4, 5, "cites", 1.0f))}));

  step("empty batch", batch({}));

  // Single operations outside a batch apply the same way.
  want.nodes[5] = node(5, {0, 2});
  want.vectors[5] = {0, 2};
  step("single put", wal::WalEntry{wal::PutNode{node(5, {0, 2})}});
  want.nodes.erase(4);
  want.adjacency.erase(4);
  want.edge_properties.clear();
  want.vectors.erase(4);
  step("single delete", wal::WalEntry{wal::DeleteNode{4}});
  want.idempotency["doc-c"] = {5};
  step("single record", wal::WalEntry{wal::RecordIdempotency{"doc-c", {5}}});
}

TEST(ApplyTest, TwoRelationsBetweenTheSameNodesAreTwoEntries) {
  ObservedGraph g;
  apply(batch({put(edge(1, 2, "a", 1.0f, {{"k", "1"}})), put(edge(1, 2, "b", 2.0f, {{"k", "2"}}))}), g.state);
  EXPECT_EQ(g.state.store.edges_of(1), (std::vector<AdjacentEdge>{{"a", 2, 1.0f}, {"b", 2, 2.0f}}));
  EXPECT_EQ(g.state.edge_properties.size(), 2u);
}

// A vector the index refuses is logged and dropped by the index; the node and the other operations
// of the batch still take effect.
TEST(ApplyTest, VectorIndexFailureLeavesTheRestOfTheBatchApplied) {
  GraphState state{repo::IndexMemoryOptions{}};
  apply(batch({put(node(1, {1, 0, 0})), put(node(2, {1, 0}, "wrong length")), put(edge(2, 1, "r", 0.5f)),
               record("k", {2})}),
        state);
  ASSERT_EQ(state.nodes.count(2), 1u);
  EXPECT_EQ(state.nodes.at(2).text, "wrong length");
  EXPECT_EQ(state.store.edges_of(2), (std::vector<AdjacentEdge>{{"r", 1, 0.5f}}));
  EXPECT_EQ(state.idempotency.at("k"), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(state.store.index().len(), 1u);
  const auto hits = state.store.index_search(std::vector<float>{1, 0, 0}, 5);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].first, 1u);
}

}  // namespace
}  // namespace storage::graph
