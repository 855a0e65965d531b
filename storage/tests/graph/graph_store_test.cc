#include "storage/graph/graph_store.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graph/graph_builders.h"
#include "storage/graph/apply.h"
#include "storage/session/session.h"

namespace storage::graph {
namespace {

using namespace storage::graph::testing;
using index::hnsw::ScoredId;

std::vector<std::uint64_t> ids_of(const std::vector<ScoredId>& scored) {
  std::vector<std::uint64_t> ids;
  for (const auto& [id, score] : scored) ids.push_back(id);
  return ids;
}

class GraphStoreTest : public ::testing::Test {
 protected:
  void apply_ops(std::vector<wal::GraphOp> ops) { apply(batch(std::move(ops)), state_); }
  const GraphStore& store() const { return state_.store; }

  GraphState state_{repo::IndexMemoryOptions{}};
  session::Session session_ = session::Session::create("s", std::chrono::seconds(1800), session::SessionClock::now());
};

TEST_F(GraphStoreTest, NeighborsWithoutSessionKeepStoredOrder) {
  apply_ops({put(edge(1, 5, "b", 1)), put(edge(1, 2, "x", 2)), put(edge(1, 5, "a", 3)), put(edge(3, 1, "in", 4))});
  const std::vector<AdjacentEdge> stored = {{"b", 5, 1}, {"x", 2, 2}, {"a", 5, 3}};
  EXPECT_EQ(store().neighbors(1, nullptr), stored);
  EXPECT_EQ(store().edges_of(1), stored);
  EXPECT_TRUE(store().neighbors(7, nullptr).empty());
  EXPECT_TRUE(store().neighbors(7, &session_).empty());
}

// With a session the list is sorted by target, then relation bytes (unsigned, a prefix first), and
// session edges leaving the node override the weight of the same (target, relation), later ones
// winning; edges of other sources and session edge properties play no part.
TEST_F(GraphStoreTest, NeighborsWithSessionMergeSessionEdgesAndSortByTargetThenRelation) {
  apply_ops({put(edge(1, 5, "b", 1)), put(edge(1, 2, "x", 2)), put(edge(1, 5, "ab", 3)), put(edge(1, 5, "\xC3\xA9", 4)),
             put(edge(1, 5, "a", 5))});
  session_.edges = {edge(1, 5, "a", 9), edge(1, 7, "z", 6, {{"ignored", "yes"}}), edge(3, 1, "other", 7),
                    edge(1, 5, "a", 10)};
  EXPECT_EQ(store().neighbors(1, &session_),
            (std::vector<AdjacentEdge>{{"x", 2, 2}, {"a", 5, 10}, {"ab", 5, 3}, {"b", 5, 1}, {"\xC3\xA9", 5, 4},
                                       {"z", 7, 6}}));
  // The stored list is unchanged by the merge.
  EXPECT_EQ(store().edges_of(1).front(), (AdjacentEdge{"b", 5, 1}));
}

TEST_F(GraphStoreTest, NeighborsWithSessionWithoutEdgesFromTheNodeAreStillSorted) {
  apply_ops({put(edge(1, 9, "r", 1)), put(edge(1, 2, "r", 2)), put(edge(1, 2, "q", 3))});
  EXPECT_EQ(store().neighbors(1, &session_),
            (std::vector<AdjacentEdge>{{"q", 2, 3}, {"r", 2, 2}, {"r", 9, 1}}));
}

class SearchWithSessionTest : public GraphStoreTest {
 protected:
  void SetUp() override {
    apply_ops({put(node(1, {1, 0, 0})), put(node(2, {0, 1, 0})), put(node(3, {1, 1, 0})), put(node(4, {0, 0, 1}))});
  }
  void add_session_node(std::uint64_t id, std::vector<float> embedding) {
    session_.nodes[id] = node(id, std::move(embedding));
  }
  const std::vector<float> query_ = {1, 0, 0};
};

TEST_F(SearchWithSessionTest, WithoutSessionReturnsTheIndexAnswerUnchanged) {
  EXPECT_EQ(store().search_with_session(query_, 3, nullptr), store().index_search(query_, 3));
  EXPECT_EQ(ids_of(store().search_with_session(query_, 2, nullptr)), (std::vector<std::uint64_t>{1, 3}));
}

// Session scores replace index scores for the same id, higher or lower; session nodes whose
// embedding cannot be compared are left out; equal scores go by id; a NaN score ranks last.
TEST_F(SearchWithSessionTest, SessionNodesAreScoredMergedSortedAndCut) {
  add_session_node(2, {2, 0, 0});    // index score 0, session score 1
  add_session_node(1, {0, 1, 0});    // index score 1, session score 0
  add_session_node(8, {3, 0, 0});    // session only, score 1
  add_session_node(9, {1, 0});       // other length: not scored
  add_session_node(10, {});          // no embedding: not scored
  add_session_node(11, {std::numeric_limits<float>::quiet_NaN(), 0, 0});
  const auto merged = store().search_with_session(query_, 10, &session_);
  ASSERT_EQ(ids_of(merged), (std::vector<std::uint64_t>{2, 8, 3, 1, 4, 11}));
  EXPECT_FLOAT_EQ(merged[0].second, 1.0f);
  EXPECT_FLOAT_EQ(merged[2].second, std::sqrt(0.5f));
  EXPECT_FLOAT_EQ(merged[3].second, 0.0f);
  EXPECT_TRUE(std::isnan(merged[5].second));

  EXPECT_EQ(ids_of(store().search_with_session(query_, 2, &session_)), (std::vector<std::uint64_t>{2, 8}));
  EXPECT_TRUE(store().search_with_session(query_, 0, &session_).empty());
}

// Nodes 2 and 4 tie at score 0: the index may give them in any order, the merge by id.
TEST_F(SearchWithSessionTest, EmptySessionSortsTheIndexHitsByScoreThenId) {
  EXPECT_EQ(ids_of(store().search_with_session(query_, 4, &session_)), (std::vector<std::uint64_t>{1, 3, 2, 4}));
}

TEST_F(GraphStoreTest, RemoveNodeDropsVectorAndAdjacencyButNotTheNodeMaps) {
  apply_ops({put(node(1, {1, 0})), put(node(2, {0, 1})), put(edge(1, 2, "r", 1, {{"k", "v"}})), put(edge(2, 1, "s", 1))});
  state_.store.remove_node(2);
  EXPECT_TRUE(store().edges_of(2).empty());
  EXPECT_TRUE(store().edges_of(1).empty());
  EXPECT_EQ(store().index().len(), 1u);
  EXPECT_EQ(state_.nodes.count(2), 1u);
  EXPECT_EQ(state_.edge_properties.size(), 1u);
}

TEST(GraphStoreMemoryTest, SettingsAreNormalisedAtConstruction) {
  const repo::IndexMemoryOptions gpu{.memory_kind = repo::MemoryKind::Gpu};
  const GraphStore store(gpu);
  EXPECT_EQ(store.index_options(), gpu);
  EXPECT_EQ(store.memory().note, std::string(repo::kGpuFallbackNote));
  EXPECT_EQ(store.memory().memory_kind, repo::MemoryKind::Cpu);
  EXPECT_TRUE(store.index().is_empty());
}

// Changes held and released together leave the index as the same changes made one by one: for
// puts, re-puts, empty vectors and deletes of one length, over an empty and a filled index.
TEST(GraphStoreHoldTest, HeldChangesEndAsDirectChangesDo) {
  struct Case {
    const char* name;
    std::vector<wal::GraphOp> before;
    std::vector<wal::GraphOp> held;
  };
  const Case cases[] = {
      {"new vectors into an empty index", {}, {put(node(1, {1, 0, 0})), put(node(2, {0, 1, 0})), put(node(3, {0, 0, 1}))}},
      {"re-put, clear and delete",
       {put(node(1, {1, 0, 0})), put(node(2, {0, 1, 0})), put(node(5, {1, 1, 0}))},
       {put(node(1, {0, 0, 1})), put(node(2)), put(node(3, {1, 0, 1})), del(5), put(node(3, {0, 1, 1}))}},
      {"delete then put again", {put(node(1, {1, 0, 0}))}, {del(1), put(node(1, {0, 1, 0})), put(node(4, {0, 0, 1}))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphState direct{repo::IndexMemoryOptions{}};
    GraphState held{repo::IndexMemoryOptions{}};
    apply(batch(c.before), direct);
    apply(batch(c.before), held);
    apply(batch(c.held), direct);
    const std::size_t len_before = held.store.index().len();
    held.store.hold_index_changes();
    apply(batch(c.held), held);
    EXPECT_EQ(held.store.index().len(), len_before);  // nothing reaches the index while held
    const NodeMap& nodes = held.nodes;
    held.store.release_index_changes([&nodes](std::uint64_t id) -> std::span<const float> {
      const auto it = nodes.find(id);
      return it == nodes.end() ? std::span<const float>{} : std::span<const float>(it->second.embedding);
    });
    EXPECT_EQ(held.store.index().len(), direct.store.index().len());
    EXPECT_EQ(held.store.index().dimension(), direct.store.index().dimension());
    for (const auto& [id, n] : direct.nodes) {
      if (n.embedding.empty()) continue;
      SCOPED_TRACE(id);
      EXPECT_EQ(ids_of(held.store.index_search(n.embedding, 1)), ids_of(direct.store.index_search(n.embedding, 1)));
    }
  }
}

// The ids of each scope follow every put and delete: a node whose tenant or retention limit changes
// moves, a deleted one leaves, and a limit that does not read is none. A second at which no node of
// the scope has expired is dropped from it; a copy of the store keeps the ids.
TEST_F(GraphStoreTest, ScopedNodesFollowPutsAndDeletes) {
  const auto selected = [this](const SearchScope& scope) -> std::optional<std::vector<std::uint64_t>> {
    const std::optional<ScopedNodes> nodes = store().scoped_nodes(scope);
    if (!nodes) return std::nullopt;
    std::vector<std::uint64_t> ids = nodes->list();
    std::ranges::sort(ids);
    EXPECT_EQ(nodes->size(), ids.size());
    for (const std::uint64_t id : ids) EXPECT_TRUE(nodes->contains(id)) << id;
    return ids;
  };
  using Ids = std::vector<std::uint64_t>;
  apply_ops({put(node(1, {}, "", {{"tenant", "a"}, {"retention_until_unix", "10"}})),
             put(node(2, {}, "", {{"tenant", "a"}})), put(node(3, {}, "", {{"retention_until_unix", "12x"}})),
             put(node(4, {}, "", {{"tenant", "b"}, {"retention_until_unix", "20"}}))});
  EXPECT_EQ(selected({}), (Ids{1, 2, 3, 4}));
  EXPECT_EQ(selected({.live_at = 9}), (Ids{1, 2, 3, 4}));
  EXPECT_EQ(selected({.live_at = 10}), (Ids{2, 3, 4}));
  EXPECT_EQ(selected({.tenant = "a", .live_at = 10}), (Ids{2}));
  EXPECT_EQ(selected({.tenant = "b", .live_at = 20}), Ids{});
  EXPECT_EQ(selected({.tenant = "c"}), std::nullopt);
  EXPECT_TRUE(store().scoped_nodes({.live_at = 9})->selects_all());
  EXPECT_FALSE(store().scoped_nodes({.live_at = 10})->selects_all());
  EXPECT_FALSE(store().scoped_nodes({.tenant = "a", .live_at = 10})->contains(1));
  EXPECT_FALSE(store().scoped_nodes({.tenant = "a", .live_at = 10})->contains(4));

  // Node 1 moves to tenant b with a later limit, node 2 gains a limit, node 4 is deleted.
  apply_ops({put(node(1, {}, "", {{"tenant", "b"}, {"retention_until_unix", "30"}})),
             put(node(2, {}, "", {{"tenant", "a"}, {"retention_until_unix", "5"}})), del(4)});
  EXPECT_EQ(selected({.live_at = 10}), (Ids{1, 3}));
  EXPECT_EQ(selected({.tenant = "a"}), (Ids{2}));
  EXPECT_EQ(selected({.tenant = "a", .live_at = 5}), Ids{});
  EXPECT_EQ(selected({.tenant = "b", .live_at = 29}), (Ids{1}));
  const GraphStore copy = store().copy_without_index();
  std::vector<std::uint64_t> copied = copy.scoped_nodes({.live_at = 10})->list();
  std::ranges::sort(copied);
  EXPECT_EQ(copied, (Ids{1, 3}));
  apply_ops({del(1), del(2), del(3)});
  EXPECT_EQ(selected({.live_at = 0}), Ids{});
  EXPECT_EQ(selected({.tenant = "b"}), std::nullopt);
}

}  // namespace
}  // namespace storage::graph
