/*
 * Tests the engine's retrieval round and the calls beneath it. The calls covered are anchor choice
 * from vector candidates with a smallest-id fallback, a hop-scored walk filtered by relation and
 * pruned to top-k, exclusion notes, pinned snapshot views, session overlays and per-tenant
 * isolation. Each test commits mutations through the EngineFixture, then calls retrieve,
 * vector_candidates, fetch_nodes or all_node_ids. It compares the returned ids, scores, paths and
 * exclusions with values traced by hand. TenantIsolationTest builds one shared two-tenant graph in
 * SetUp, and its expect_only helper checks every field of a result against a set of allowed ids.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine_fixture.h"
#include "query/engine/execution/retrieval_result.h"

namespace query::engine::execution {
namespace {

using testing::embedding_of;
using testing::link;
using testing::make_node;
using testing::put;

class RetrievalTest : public testing::EngineFixture {
 protected:
  // Runs one retrieval with the fixture's model and the request's own clock. A failed retrieval is
  // recorded by EXPECT_TRUE and yields an empty result, so later assertions fail on content
  // instead of dereferencing an empty optional.
  RetrievalResult round(const language::QueryRequest& r, const planning::QueryPlan& plan,
                        const std::optional<std::string>& tenant = std::nullopt,
                        const storage::repo::GraphView* view = nullptr,
                        const storage::session::Session* session = nullptr) {
    // A null view and a null session mean the live graph with no session overlay.
    auto result = engine_->retrieve(r, plan, testing::kModel, tenant, testing::now_for(r), view, session);
    EXPECT_TRUE(result.has_value());
    return result ? std::move(*result) : RetrievalResult{};
  }
};

// Keeps the result's node order, so comparisons against this vector also check the ordering.
std::vector<std::uint64_t> node_ids(const RetrievalResult& r) {
  std::vector<std::uint64_t> ids;
  for (const auto& n : r.nodes) ids.push_back(n.id);
  return ids;
}

// With nothing committed every list is empty, and the only exclusion is the no_nodes_available
// note.
TEST_F(RetrievalTest, EmptyGraphGivesOnlyTheNoNodesNote) {
  const RetrievalResult r = round(request("alpha"), local_plan());
  EXPECT_TRUE(r.anchors.empty());
  EXPECT_TRUE(r.expansion_paths.empty());
  EXPECT_TRUE(r.nodes.empty());
  EXPECT_TRUE(r.edges.empty());
  EXPECT_EQ(r.exclusions, (std::vector<language::Exclusion>{note("no_nodes_available")}));
}

// Neither node has an embedding, so the search finds nothing and the fallback anchors on id 4 with
// score 0, even though node 9 was committed first.
TEST_F(RetrievalTest, WithoutEmbeddingsTheSmallestIdIsTheOnlyAnchor) {
  commit({put(make_node(9, "alpha")), put(make_node(4, "alpha beta"))});
  const RetrievalResult r = round(request("alpha"), local_plan());
  EXPECT_EQ(r.anchors, (std::vector<language::Anchor>{{4, 0.0f}}));
  ASSERT_EQ(r.nodes.size(), 1u);
  EXPECT_EQ(r.nodes[0].id, 4u);
  EXPECT_EQ(r.nodes[0].score, 0.5f);  // max(overlap 1/2, 0.01) at hop 0
  EXPECT_EQ(r.nodes[0].confidence, 0.5f);
}

// Node 1 is the only embedded node, so it is the one anchor. The plan walks to depth 1, and the
// request allows two nodes, so the result holds exactly nodes 1 and 2.
TEST_F(RetrievalTest, WalkFiltersRelationsScoresByHopPrunesAndCarriesProvenance) {
  commit({put(make_node(1, "alpha", {}, embedding_of("alpha"))),
          put(make_node(2, "two", {{"source", "doc-a"}, {"confidence", "1.5"}, {"ingested_at", "t0"}})),
          put(make_node(3, "three")), put(make_node(4, "four")), put(make_node(7, "seven")),
          link(1, 2, "mentions", 0.5f, {{"source", "edge-src"}, {"other", "x"}}), link(2, 3, "mentions"),
          link(1, 7, "cites"), link(1, 4, "mentions")});
  language::QueryRequest r = request("alpha", 2);
  // Only "mentions" edges are walked; the refused "cites" edge to node 7 shows up as a
  // relation_filtered exclusion.
  r.traversal.relation_types = {"mentions"};
  const RetrievalResult got = round(r, local_plan(20, 1));

  ASSERT_EQ(got.anchors.size(), 1u);
  EXPECT_EQ(got.anchors[0].node_id, 1u);
  EXPECT_EQ(node_ids(got), (std::vector<std::uint64_t>{1, 2}));
  // Node 2 sits one edge from the anchor, so its score is the hop-0 floor halved.
  EXPECT_EQ(got.nodes[1].hop, 1u);
  EXPECT_EQ(got.nodes[1].score, 0.005f);  // 0.01 / 2
  // Confidence is copied from node 2's "confidence" property, and the value 1.5 is not clamped to
  // 1.
  EXPECT_EQ(got.nodes[1].confidence, 1.5f);
  EXPECT_EQ(got.nodes[1].provenance,
            (language::Provenance{.source = "doc-a", .ingested_at = "t0"}));
  // Node 4 ties with node 2 and loses on id; node 3 lies beyond depth 1; node 7 only by "cites".
  EXPECT_EQ(got.exclusions, (std::vector<language::Exclusion>{{4, "pruned_by_top_k"}, {7, "relation_filtered:cites"}}));
  // Only 1→2 survives: 2→3 lies past depth 1, 1→7 is refused, and 1→4 leads to a pruned node.
  ASSERT_EQ(got.edges.size(), 1u);
  EXPECT_EQ(got.edges[0].source, 1u);
  EXPECT_EQ(got.edges[0].target, 2u);
  // The edge confidence is the link weight of 0.5 given in the commit.
  EXPECT_EQ(got.edges[0].confidence, 0.5f);
  // Only the edge's "source" property reaches provenance; the "other" property is dropped.
  EXPECT_EQ(got.edges[0].provenance, (language::Provenance{.source = "edge-src"}));
  // The pruned node 4 still has an expansion path but the refused node 7 has none, so paths record
  // each admitted step taken before pruning.
  EXPECT_EQ(got.expansion_paths,
            (std::vector<language::ExpansionPath>{{1, 2, {1, 2}}, {1, 4, {1, 4}}}));
}

TEST_F(RetrievalTest, ANodeKeepsTheSmallestHopOfAnyAnchor) {
  // Anchor 1 (best) reaches 2 at hop 1; anchor 2 keeps hop 1 although it is an anchor itself.
  commit({put(make_node(1, "q", {}, embedding_of("q"))), put(make_node(2, "two", {}, embedding_of("zz"))),
          link(1, 2, "r")});
  // Both nodes have embeddings, so both are anchors, and depth 2 lets node 1's walk reach node 2.
  const RetrievalResult got = round(request("q"), local_plan(20, 2));
  ASSERT_EQ(got.anchors.size(), 2u);
  EXPECT_EQ(got.anchors[0].node_id, 1u);
  const auto two = std::ranges::find(got.nodes, 2u, &language::EvidenceNode::id);
  ASSERT_NE(two, got.nodes.end());
  EXPECT_EQ(two->hop, 1u);
}

// A view pinned at the first commit sees only node 1, while the live read in the same test sees
// both nodes.
TEST_F(RetrievalTest, APinnedViewSeesOnlyItsPositionAndIsShared) {
  const std::string first = commit({put(make_node(1, "alpha", {}, embedding_of("alpha")))});
  commit({put(make_node(2, "alpha", {}, embedding_of("alpha")))});
  auto view = engine_->pin_snapshot(first);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(node_ids(round(request("alpha"), local_plan(), std::nullopt, view->get())),
            (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(node_ids(round(request("alpha"), local_plan())), (std::vector<std::uint64_t>{1, 2}));
  // The second pin of the same position is served from the view cache.
  auto again = engine_->pin_snapshot(first);
  ASSERT_TRUE(again.has_value());
  // Pointer equality shows that the cache hands back the same view object for the same position.
  EXPECT_EQ(again->get(), view->get());
}

// fetch_nodes lists session nodes before view nodes, and the view nodes come in ascending id. An
// id found in neither, here 9, is dropped without a note.
TEST_F(RetrievalTest, FetchNodesTakesSessionNodesFirstThenTheViewsAscending) {
  commit({put(make_node(3, "three")), put(make_node(5, "five"))});
  auto view = engine_->pin_snapshot(repository_->current_snapshot_id());
  ASSERT_TRUE(view.has_value());
  storage::session::Session session;
  session.nodes[7] = make_node(7, "seven");
  // Requested as 5, 7, 3, 9; the expected answer is 7 (session), then 3 and 5 (view).
  const std::vector<std::uint64_t> ids = {5, 7, 3, 9};
  std::vector<std::uint64_t> got;
  for (const auto& n : engine_->fetch_nodes(ids, view->get(), &session)) got.push_back(n.id);
  EXPECT_EQ(got, (std::vector<std::uint64_t>{7, 3, 5}));

  session.nodes[9] = make_node(9, "nine");
  session.nodes[2] = make_node(2, "two");
  // all_node_ids returns the sorted union of view ids 3 and 5 with session ids 2, 7 and 9.
  EXPECT_EQ(engine_->all_node_ids(view->get(), &session), (std::vector<std::uint64_t>{2, 3, 5, 7, 9}));
}

// The committed node has no embedding, so candidates can only come from session embeddings. With
// top-k 1, node 50's "alpha" embedding beats node 51's.
TEST_F(RetrievalTest, CandidatesComeFromTheSessionWhenTheGraphHasNoEmbedding) {
  commit({put(make_node(1, "plain"))});
  storage::session::Session session;
  session.nodes[50] = make_node(50, "s", {}, embedding_of("alpha"));
  session.nodes[51] = make_node(51, "t", {}, embedding_of("beta"));
  const auto candidates = engine_->vector_candidates(request("alpha"), local_plan(1), testing::kModel, std::nullopt,
                                                     testing::now_for(request("alpha")), nullptr, &session);
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].first, 50u);
}

// The 25 embedded nodes exceed both limits, so each count equals the search size: 10 for the local
// plan and 20 once the mode is Global.
TEST_F(RetrievalTest, AGlobalPlanSearchesTwiceItsTopK) {
  std::vector<storage::graph::GraphMutation> batch;
  for (std::uint64_t id = 1; id <= 25; ++id) batch.push_back(put(make_node(id, "n", {}, embedding_of(std::to_string(id)))));
  commit(std::move(batch));
  planning::QueryPlan plan = local_plan(10);
  // The lambda reads plan by reference, so the mode change made between the two calls takes
  // effect.
  const auto count = [&] {
    const language::QueryRequest r = request("q");
    return engine_->vector_candidates(r, plan, testing::kModel, std::nullopt, testing::now_for(r), nullptr, nullptr)
        .size();
  };
  EXPECT_EQ(count(), 10u);
  plan.search_mode = language::SearchMode::Global;
  EXPECT_EQ(count(), 20u);
}

// Two tenants in one store: tenant "b"'s nodes are the nearest to the query and would fill a
// store-wide top-k; tenant "a"'s nodes link to them. Nothing of "b" may show in "a"'s round.
class TenantIsolationTest : public RetrievalTest {
 protected:
  // Six tenant "b" nodes carry the query's own embedding and would win any store-wide search.
  // Tenant "a" has two embedded nodes and one without an embedding, and "leaks" edges join "a" and
  // "b" in both directions.
  void SetUp() override {
    std::vector<storage::graph::GraphMutation> batch;
    for (std::uint64_t id = 1; id <= 6; ++id) {
      batch.push_back(put(make_node(id, "alpha secret", {{"tenant", "b"}}, embedding_of("alpha"))));
    }
    batch.push_back(put(make_node(10, "alpha mine", {{"tenant", "a"}}, embedding_of("other"))));
    batch.push_back(put(make_node(11, "alpha also mine", {{"tenant", "a"}}, embedding_of("another"))));
    batch.push_back(put(make_node(12, "no embedding", {{"tenant", "a"}})));
    batch.push_back(link(10, 1, "leaks"));
    batch.push_back(link(10, 11, "mentions"));
    batch.push_back(link(11, 2, "leaks"));
    batch.push_back(link(11, 12, "leaks_not"));
    batch.push_back(link(1, 10, "mentions"));
    commit(std::move(batch));
  }

  // Checks every id in anchors, paths, exclusions, nodes and edges against the allowed set. It
  // also rejects any exclusion reason containing "leaks:" and any "leaks" edge, since either would
  // reveal an edge into the other tenant.
  static void expect_only(const RetrievalResult& r, const std::set<std::uint64_t>& allowed) {
    for (const auto& a : r.anchors) EXPECT_TRUE(allowed.contains(a.node_id)) << a.node_id;
    for (const auto& p : r.expansion_paths) {
      EXPECT_TRUE(allowed.contains(p.anchor_id));
      EXPECT_TRUE(allowed.contains(p.target_id));
      for (const auto id : p.path) EXPECT_TRUE(allowed.contains(id)) << id;
    }
    for (const auto& e : r.exclusions) {
      if (e.node_id) {
        EXPECT_TRUE(allowed.contains(*e.node_id)) << *e.node_id;
      }
      EXPECT_EQ(e.reason.find("leaks:"), std::string::npos) << e.reason;
    }
    for (const auto& n : r.nodes) EXPECT_TRUE(allowed.contains(n.id)) << n.id;
    for (const auto& e : r.edges) {
      EXPECT_TRUE(allowed.contains(e.source));
      EXPECT_TRUE(allowed.contains(e.target));
      EXPECT_NE(e.relation, "leaks");
    }
  }
};

// With top-k 2 for tenant "a", the result is nodes 10 and 11 even though all six "b" nodes are
// nearer. Node 12 has no embedding and cannot be a candidate.
TEST_F(TenantIsolationTest, CandidatesAreTheTopKAmongTheTenantsOwnNodes) {
  const auto candidates = engine_->vector_candidates(request("alpha"), local_plan(2), testing::kModel, std::string("a"),
                                                     testing::now_for(request("alpha")), nullptr, nullptr);
  std::set<std::uint64_t> ids;
  for (const auto& [id, score] : candidates) ids.insert(id);
  EXPECT_EQ(ids, (std::set<std::uint64_t>{10, 11}));
}

// A one-node tenant and a 60-node tenant beside a 2,000-node one whose nodes are all nearer the
// query: each gets the best of its own nodes, exactly as brute force ranks them, live and pinned
// at the current and at an earlier snapshot id; a session node replaces the graph's node of its id.
TEST_F(RetrievalTest, TenantCandidatesAreTheBestOfTheTenantsOwnNodes) {
  const std::vector<float> query = embedding_of("alpha");
  std::vector<storage::graph::GraphMutation> batch;
  for (std::uint64_t id = 1; id <= 2000; ++id) {
    std::vector<float> near = query;
    // Each "big" node is the query nudged in one dimension by 0.001 × id. All 2,000 stay close to
    // the query yet differ from one another.
    near[id % testing::kDimension] += 0.001f * static_cast<float>(id);
    batch.push_back(put(make_node(id, "big", {{"tenant", "big"}}, near)));
  }
  std::map<std::uint64_t, std::vector<float>> middle;
  for (std::uint64_t id = 3000; id < 3060; ++id) {
    middle[id] = embedding_of(std::to_string(id));
    batch.push_back(put(make_node(id, "mid", {{"tenant", "middle"}}, middle[id])));
  }
  batch.push_back(put(make_node(5000, "one", {{"tenant", "one"}}, embedding_of("far away"))));
  // earlier is the snapshot id from before node 5001 exists.
  const std::string earlier = commit(std::move(batch));
  commit({put(make_node(5001, "later", {{"tenant", "one"}}, query))});

  // The middle tenant's best five by brute force: similarity, then id.
  std::vector<std::pair<float, std::uint64_t>> ranked;
  for (const auto& [id, v] : middle) {
    float dot = 0, qq = 0, vv = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
      dot += query[i] * v[i];
      qq += query[i] * query[i];
      vv += v[i] * v[i];
    }
    // Negating the cosine makes the ascending sort put the highest similarity first, with ties
    // going to the smaller id.
    ranked.emplace_back(-dot / std::sqrt(qq * vv), id);
  }
  std::ranges::sort(ranked);
  std::vector<std::uint64_t> best_middle;
  for (std::size_t i = 0; i < 5; ++i) best_middle.push_back(ranked[i].second);

  const auto ids = [&](const std::string& tenant, const storage::repo::GraphView* view,
                       const storage::session::Session* session = nullptr) {
    std::vector<std::uint64_t> out;
    for (const auto& [id, score] : engine_->vector_candidates(request("alpha"), local_plan(5), testing::kModel, tenant,
                                                              testing::now_for(request("alpha")), view, session)) {
      out.push_back(id);
    }
    return out;
  };
  auto current = engine_->pin_snapshot(repository_->current_snapshot_id());
  auto past = engine_->pin_snapshot(earlier);
  ASSERT_TRUE(current.has_value() && past.has_value());
  // Runs each check once on the live graph (null view) and once through the view pinned at the
  // current position.
  for (const storage::repo::GraphView* view : {static_cast<const storage::repo::GraphView*>(nullptr), current->get()}) {
    SCOPED_TRACE(view == nullptr ? "live" : "current");
    // Node 5001 carries the query embedding, so it ranks ahead of 5000. Tenant "one" has only two
    // nodes, fewer than top-k 5.
    EXPECT_EQ(ids("one", view), (std::vector<std::uint64_t>{5001, 5000}));
    EXPECT_EQ(ids("middle", view), best_middle);
  }
  // The earlier snapshot predates node 5001, so only 5000 remains.
  EXPECT_EQ(ids("one", past->get()), (std::vector<std::uint64_t>{5000}));
  EXPECT_EQ(ids("middle", past->get()), best_middle);

  storage::session::Session session;
  // The session's 5001 belongs to tenant "big" and replaces the graph's record, so 5001 leaves
  // tenant "one". The session-only node 6000 joins that tenant instead.
  session.nodes[5001] = make_node(5001, "moved", {{"tenant", "big"}}, query);
  session.nodes[6000] = make_node(6000, "mine", {{"tenant", "one"}}, query);
  EXPECT_EQ(ids("one", nullptr, &session), (std::vector<std::uint64_t>{6000, 5000}));
}

TEST_F(TenantIsolationTest, NoOtherTenantsNodeShowsInAnyFieldLiveOrPinned) {
  auto view = engine_->pin_snapshot(repository_->current_snapshot_id());
  ASSERT_TRUE(view.has_value());
  for (const storage::repo::GraphView* v : {static_cast<const storage::repo::GraphView*>(nullptr), view->get()}) {
    SCOPED_TRACE(v == nullptr ? "live" : "pinned");
    language::QueryRequest r = request("alpha", 20);
    // Two anchors and a depth of 3 let the walk reach node 12 through 11, so all three of tenant
    // "a"'s nodes appear.
    const RetrievalResult got = round(r, local_plan(2, 3), std::string("a"), v);
    expect_only(got, {10, 11, 12});
    EXPECT_EQ(node_ids(got), (std::vector<std::uint64_t>{10, 11, 12}));
    // With a relation filter the refused edges to "b"'s nodes leave no exclusion either.
    r.traversal.relation_types = {"mentions"};
    expect_only(round(r, local_plan(2, 3), std::string("a"), v), {10, 11, 12});
  }
}

TEST_F(TenantIsolationTest, ADanglingEdgeOfTheTenantsOwnNodeGivesAMissingNode) {
  // Session edges may name ids without a record: 99 and 97 exist nowhere.
  storage::session::Session session;
  // 10→99 starts at a tenant "a" node, 99→97 continues from the missing id, and 1→96 starts at a
  // tenant "b" node and must leave no trace.
  session.edges = {{.source = 10, .target = 99, .relation = "mentions", .weight = 1.0f},
                   {.source = 99, .target = 97, .relation = "mentions", .weight = 1.0f},
                   {.source = 1, .target = 96, .relation = "mentions", .weight = 1.0f}};
  auto view = engine_->pin_snapshot(repository_->current_snapshot_id());
  ASSERT_TRUE(view.has_value());
  for (const storage::repo::GraphView* v : {static_cast<const storage::repo::GraphView*>(nullptr), view->get()}) {
    SCOPED_TRACE(v == nullptr ? "live" : "pinned");
    const RetrievalResult got = round(request("alpha", 20), local_plan(2, 3), std::string("a"), v, &session);
    // Exactly one missing_node note and one path to 99 appear, both on live and on pinned reads.
    EXPECT_EQ(std::ranges::count(got.exclusions, language::Exclusion{99, "missing_node"}), 1);
    EXPECT_EQ(std::ranges::count(got.expansion_paths, language::ExpansionPath{10, 99, {10, 99}}), 1);
    // The walk goes on from 99, which is no node of the tenant, so 97 stays unnamed.
    expect_only(got, {10, 11, 12, 99});
  }
}

// Tenant "c" has no embedded nodes, so the fallback anchor is its smallest id, 20, not the
// store-wide smallest id, 1.
TEST_F(TenantIsolationTest, TheFallbackAnchorIsTheTenantsSmallestId) {
  commit({put(make_node(20, "plain", {{"tenant", "c"}})), put(make_node(21, "plain", {{"tenant", "c"}}))});
  // Tenant "c" has no embedding, so the search finds none of its nodes.
  const RetrievalResult got = round(request("alpha"), local_plan(), std::string("c"));
  EXPECT_EQ(got.anchors, (std::vector<language::Anchor>{{20, 0.0f}}));
  expect_only(got, {20, 21});
  // A tenant without nodes sees an empty store.
  const RetrievalResult none = round(request("alpha"), local_plan(), std::string("nobody"));
  // An unknown tenant gets the same single note as an empty store.
  EXPECT_EQ(none.exclusions, (std::vector<language::Exclusion>{note("no_nodes_available")}));
}

}  // namespace
}  // namespace query::engine::execution
