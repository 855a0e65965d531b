// The default search mode: a query the planner sends down the local path is handed to DRIFT when
// the local round finds too little, and a local round without edges says so.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine_fixture.h"

namespace query::engine {
namespace {

using language::SearchMode;
using testing::embedding_of;
using testing::link;
using testing::make_node;
using testing::put;

const std::vector<std::string> kLocalSteps = {"vector_search", "graph_expansion", "context_pruning"};
const std::vector<std::string> kDriftSteps = {"vector_search", "drift_iterative_expansion", "graph_expansion",
                                              "context_pruning"};

class AutoModeTest : public testing::EngineFixture {
 protected:
  // Each tenant holds a graph of its own: one node, two unlinked nodes, two linked nodes, or
  // nothing ("empty", whose queries see only other tenants' nodes and so none at all).
  void SetUp() override {
    const auto node = [](std::uint64_t id, const char* tenant) {
      return put(make_node(id, "kappa", {{"tenant", tenant}}, embedding_of("kappa")));
    };
    commit({node(10, "one"), node(20, "pair"), node(21, "pair"), node(30, "linked"), node(31, "linked"),
            link(30, 31, "mentions")});
  }

  language::QueryResponse ask(const char* tenant, SearchMode mode) {
    language::QueryRequest r = request("kappa");
    r.search_mode = mode;
    const auto principal = core::access::Principal("agent", tenant).with_roles({"admin"});
    auto got = engine_->execute_authorized(principal, core::access::AccessPolicy::default_policy(),
                                           core::access::ResourceContext{.tenant = tenant}, std::move(r));
    EXPECT_TRUE(got.has_value()) << message(got.error());
    return got.value_or(language::QueryResponse{});
  }

  // The plan-level notes of a response (exclusions without a node id), in order.
  static std::vector<std::string> notes(const language::QueryResponse& response) {
    std::vector<std::string> out;
    for (const auto& x : response.explain.exclusions) {
      if (!x.node_id) out.push_back(x.reason);
    }
    return out;
  }
};

TEST_F(AutoModeTest, ThinEvidenceGoesToDriftAndAnEdgelessRoundIsNoted) {
  struct Case {
    const char* name;
    const char* tenant;
    SearchMode mode;
    SearchMode effective;
    const std::vector<std::string>* steps;
    std::vector<std::string> notes;
    std::size_t nodes;
  };
  const std::string kToDrift = "auto_fallback_to_drift_due_to_insufficient_evidence";
  const std::string kVectorOnly = "no_graph_expansion_vector_only_fallback";
  const Case kCases[] = {
      // One evidence node: DRIFT answers; the local round and its note are dropped.
      {"auto, one node", "one", SearchMode::Auto, SearchMode::Drift, &kDriftSteps, {kToDrift}, 1},
      // No evidence at all: DRIFT's own notes come first.
      {"auto, no node", "empty", SearchMode::Auto, SearchMode::Drift, &kDriftSteps,
       {"drift_no_evidence_found", "drift_exhausted_no_evidence", kToDrift}, 0},
      // Enough nodes but no edge between them: the local round stays, noted.
      {"auto, two unlinked nodes", "pair", SearchMode::Auto, SearchMode::Local, &kLocalSteps, {kVectorOnly}, 2},
      {"auto, two linked nodes", "linked", SearchMode::Auto, SearchMode::Local, &kLocalSteps, {}, 2},
      // An explicit local query is never handed over.
      {"local, one node", "one", SearchMode::Local, SearchMode::Local, &kLocalSteps, {kVectorOnly}, 1},
      {"local, no node", "empty", SearchMode::Local, SearchMode::Local, &kLocalSteps, {"no_nodes_available"}, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const language::QueryResponse got = ask(c.tenant, c.mode);
    EXPECT_EQ(got.explain.effective_search_mode, c.effective);
    EXPECT_EQ(got.explain.steps, *c.steps);
    EXPECT_EQ(notes(got), c.notes);
    EXPECT_EQ(got.evidence.nodes.size(), c.nodes);
    if (c.effective == SearchMode::Drift) {
      ASSERT_FALSE(got.explain.exclusions.empty());
      EXPECT_EQ(got.explain.exclusions.back(), (language::Exclusion{std::nullopt, kToDrift}));
    }
  }
}

}  // namespace
}  // namespace query::engine
