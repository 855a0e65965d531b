/*
 * Exercises QueryEngine's authorized and audited entry points end to end, over a small graph
 * committed through EngineFixture. SetUp installs a recording audit sink and commits three tenant
 * "t" nodes linked by two mentions edges. Tests then ask as the admin alice or the role-less
 * mallory under the default access policy. Each test reads three outputs together: the events the
 * sink received, the metrics samples, and the response's evidence, citations, explain steps and
 * exclusions. GlobalPathTest also installs a fixed community provider, which lets tests reach the
 * global map-reduce and each of its fallbacks and see which views and tenants the engine passed
 * in.
 */
#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine_fixture.h"

namespace query::engine {
namespace {

using core::audit::AuditEvent;
using core::audit::AuditOutcome;
using testing::embedding_of;
using testing::link;
using testing::make_node;
using testing::put;

// Keeps every event it is given; fails every write while `failing` is set.
class RecordingSink final : public core::audit::AuditSink {
 public:
  // Holds mu_ across both the check and the push, so concurrent record calls do not interleave
  // their updates to events. A failing write returns an I/O error built from std::errc::io_error
  // and stores nothing.
  std::expected<void, core::audit::AuditError> record(AuditEvent event) override {
    std::lock_guard lock(mu_);
    if (failing) return std::unexpected(core::audit::AuditError::from_io(std::make_error_code(std::errc::io_error)));
    events.push_back(std::move(event));
    return {};
  }
  bool failing = false;
  std::vector<AuditEvent> events;

 private:
  std::mutex mu_;
};

// Serves a fixed list of summaries, or a failure, and remembers the views it was given.
class FixedProvider final : public CommunityProvider {
 public:
  // Logs the view's snapshot id and the tenant before checking fail, so failed calls are logged
  // too. It then returns either a NotFound repository error or a copy of summaries.
  std::expected<std::vector<storage::community::CommunitySummary>, storage::repo::RepositoryError> communities(
      std::shared_ptr<const storage::repo::GraphView> view, const std::optional<std::string>& tenant) override {
    seen_views.push_back(view->snapshot_id());
    seen_tenants.push_back(tenant);
    if (fail) return std::unexpected(storage::repo::RepositoryError::of(storage::repo::RepositoryErrc::NotFound));
    return summaries;
  }
  std::vector<storage::community::CommunitySummary> summaries;
  bool fail = false;
  std::vector<std::string> seen_views;
  std::vector<std::optional<std::string>> seen_tenants;
};

class QueryEntryTest : public testing::EngineFixture {
 protected:
  // snapshot_ keeps the id returned by this commit. Successful responses and audit events are
  // compared against it. Nodes 1 and 3 share source doc-1, node 3 gets no embedding, and node 2's
  // vector is of "beta" alone.
  void SetUp() override {
    install_audit_sink(sink_);
    snapshot_ = commit({put(make_node(1, "alpha graph", {{"tenant", "t"}, {"source", "doc-1"}}, embedding_of("alpha graph"))),
                        put(make_node(2, "beta graph", {{"tenant", "t"}, {"source", "doc-2"}}, embedding_of("beta"))),
                        put(make_node(3, "gamma", {{"tenant", "t"}, {"source", "doc-1"}})), link(1, 2, "mentions"),
                        link(1, 3, "mentions")});
  }

  // The resource tenant is copied from the principal, so queries from this helper always target
  // the caller's own tenant.
  std::expected<language::QueryResponse, QueryError> as(core::access::Principal principal, language::QueryRequest r) {
    core::access::ResourceContext resource{.tenant = principal.tenant};
    return engine_->execute_authorized(principal, core::access::AccessPolicy::default_policy(), resource, std::move(r));
  }
  std::expected<language::QueryResponse, QueryError> as_admin(language::QueryRequest r) {
    // alice in tenant "t" with the admin role. Every test that expects success asks as her, or as
    // bob with the same role.
    return as(core::access::Principal("alice", "t").with_roles({"admin"}), std::move(r));
  }
  // Starts from the fixture's default request and changes only the search mode.
  static language::QueryRequest in_mode(std::string query, language::SearchMode mode) {
    language::QueryRequest r = request(std::move(query));
    r.search_mode = mode;
    return r;
  }

  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::string snapshot_;
};

// mallory has no roles, so the query is denied even though its empty text and empty model id would
// fail validation; the error is Authorization, not InvalidQuery. The Denied event keeps the empty
// model id and has no snapshot. Its error metadata is the authorization message without the
// "authorization error: " prefix, and no metrics sample is taken.
TEST_F(QueryEntryTest, ADeniedQueryIsAuditedOnceAndNeitherValidatedNorTimed) {
  language::QueryRequest r = request("");  // would fail validation
  r.model_id = "";
  const auto got = as(core::access::Principal("mallory", "t"), r);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, QueryErrc::Authorization);
  ASSERT_EQ(sink_->events.size(), 1u);
  const AuditEvent& e = sink_->events[0];
  EXPECT_EQ(e.outcome, AuditOutcome::Denied);
  EXPECT_EQ(e.actor, "mallory");
  EXPECT_EQ(e.tenant, "t");
  EXPECT_EQ(e.model_id, "");
  EXPECT_EQ(e.snapshot_id, std::nullopt);
  EXPECT_EQ("authorization error: " + e.metadata.at("error"), message(got.error()));
  EXPECT_EQ(metrics().total, 0u);
}

TEST_F(QueryEntryTest, AFailedQueryIsAuditedOnceWithItsTextAndSampledOnce) {
  // A whitespace-only query passes authorization and then fails validation. The Failed event
  // carries the model id embedding-default-v1 and the validation message. Unlike a denial, the
  // attempt is counted once in metrics, and not as a cache hit.
  const auto got = as_admin(request("   "));
  ASSERT_FALSE(got.has_value());
  ASSERT_EQ(sink_->events.size(), 1u);
  EXPECT_EQ(sink_->events[0].outcome, AuditOutcome::Failed);
  EXPECT_EQ(sink_->events[0].model_id, "embedding-default-v1");
  EXPECT_EQ(sink_->events[0].metadata.at("error"), "invalid query: query must not be empty");
  EXPECT_EQ(metrics().total, 1u);
  EXPECT_EQ(metrics().cache_hits, 0u);
}

// All four modes run against the same sink, so the event count and the metrics total must each
// grow by exactly one per query. Every success event has snapshot_ as its snapshot id and has
// empty metadata.
TEST_F(QueryEntryTest, EveryModeIsAuditedOnceAsSucceededAndSampledOnce) {
  const language::SearchMode modes[] = {language::SearchMode::Local, language::SearchMode::Global,
                                        language::SearchMode::Drift, language::SearchMode::Auto};
  std::size_t n = 0;
  for (const auto mode : modes) {
    SCOPED_TRACE(static_cast<int>(mode));
    const auto got = as_admin(in_mode("alpha graph", mode));
    ASSERT_TRUE(got.has_value()) << message(got.error());
    ++n;
    ASSERT_EQ(sink_->events.size(), n);
    const AuditEvent& e = sink_->events.back();
    EXPECT_EQ(e.outcome, AuditOutcome::Succeeded);
    EXPECT_EQ(e.actor, "alice");
    EXPECT_EQ(e.snapshot_id, snapshot_);
    EXPECT_TRUE(e.metadata.empty());
    EXPECT_EQ(metrics().total, n);
    EXPECT_EQ(got->snapshot_id, snapshot_);
    EXPECT_EQ(got->model_id, "embedding-default-v1");
  }
}

TEST_F(QueryEntryTest, AFailingSinkFailsOnlySuccessfulQueries) {
  // While the sink fails, a query that would succeed returns AuditRecordFailed, yet its metrics
  // sample stays. The invalid and the denied query keep their own error codes even though their
  // audit writes also fail. All three failed writes are counted, so the counter reaches 3.
  sink_->failing = true;
  const auto ok = as_admin(request("alpha"));
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error().code, QueryErrc::AuditRecordFailed);
  EXPECT_EQ(audit_failure_count(), 1u);
  EXPECT_EQ(metrics().total, 1u);  // the query's own sample stays recorded

  const auto bad = as_admin(request(""));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, QueryErrc::InvalidQuery);
  const auto denied = as(core::access::Principal("mallory", "t"), request("alpha"));
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().code, QueryErrc::Authorization);
  EXPECT_EQ(audit_failure_count(), 3u);
}

// Local mode runs vector_search, graph_expansion and context_pruning in that order, and node 1,
// the nearest match, comes first in the evidence.
TEST_F(QueryEntryTest, ALocalAnswerCarriesEvidenceCitationsAndGroundedness) {
  const auto got = as_admin(in_mode("alpha graph", language::SearchMode::Local));
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->evidence.nodes.empty());
  EXPECT_EQ(got->evidence.nodes[0].id, 1u);
  EXPECT_EQ(got->explain.effective_search_mode, language::SearchMode::Local);
  EXPECT_EQ(got->explain.steps, (std::vector<std::string>{"vector_search", "graph_expansion", "context_pruning"}));
  // Nodes 1 and 3 share "doc-1": one citation for it, from node 1, and one for "doc-2".
  ASSERT_EQ(got->citations.size(), 2u);
  EXPECT_EQ(got->citations[0].node_id, 1u);
  // The span {0, 11} covers all of node 1's text "alpha graph", which is 11 characters long.
  EXPECT_EQ(got->citations[0].span, (std::pair<std::uint64_t, std::uint64_t>{0, 11}));
  // rfind from position 0 can only match at the start, so this is a prefix check. The answer
  // counts 3 evidence nodes and starts with node 1's text.
  EXPECT_EQ(got->answer.value_or("").rfind("Answer synthesized from 3 evidence nodes: alpha graph | ", 0), 0u);
  EXPECT_GT(got->groundedness, 0.0f);

  language::QueryRequest evidence_only = in_mode("alpha graph", language::SearchMode::Local);
  // Evidence mode runs the same search but leaves answer empty.
  evidence_only.mode = language::QueryMode::Evidence;
  const auto quiet = as_admin(evidence_only);
  ASSERT_TRUE(quiet.has_value());
  EXPECT_EQ(quiet->answer, std::nullopt);
}

// The confidence property is read as a plain decimal with an optional sign and exponent; for
// example "-2.5e-1" gives -0.25, and "1.5" is kept although it is above 1. Texts the parse rejects
// leave confidence equal to the node's score: a doubled sign, nan with a payload, a word, a
// leading space, an empty string and a hex float.
TEST_F(QueryEntryTest, ConfidenceIsThePropertyReadAsADecimalElseTheScore) {
  struct Case {
    std::uint64_t id;
    const char* text;
    std::optional<float> confidence;  // absent: the node's score
  };
  const Case kCases[] = {
      {10, "0.9", 0.9f},         {11, "1.5", 1.5f},          {12, "-2.5e-1", -0.25f},
      {13, "+-1", std::nullopt}, {14, "nan(1)", std::nullopt}, {15, "high", std::nullopt},
      {16, " 1", std::nullopt},  {17, "", std::nullopt},       {18, "0x1p3", std::nullopt},
  };
  std::vector<storage::graph::GraphMutation> batch;
  for (const Case& c : kCases) {
    // All nine nodes share the text and vector of "kappa", so one Local query returns each of them
    // as evidence.
    batch.push_back(put(make_node(c.id, "kappa", {{"tenant", "t"}, {"confidence", c.text}}, embedding_of("kappa"))));
  }
  commit(std::move(batch));
  const auto got = as_admin(in_mode("kappa", language::SearchMode::Local));
  ASSERT_TRUE(got.has_value()) << message(got.error());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto node = std::ranges::find(got->evidence.nodes, c.id, &language::EvidenceNode::id);
    ASSERT_NE(node, got->evidence.nodes.end());
    // For a rejected text the expected value is the node's own score, so the test does not depend
    // on particular score values.
    EXPECT_EQ(node->confidence, c.confidence.value_or(node->score));
  }
}

// With a tenant on the request and no provider, global mode falls back but still reports Global as
// its effective mode. It records both a step and an exclusion that has no node id.
TEST_F(QueryEntryTest, GlobalWithATenantAndNoProviderFallsBackTenantScoped) {
  const auto got = as_admin(in_mode("alpha", language::SearchMode::Global));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->explain.steps.back(), "global_fallback_tenant_scoped");
  EXPECT_EQ(got->explain.exclusions.back(), (language::Exclusion{std::nullopt, "global_summary_disabled_by_tenant_scope"}));
  EXPECT_EQ(got->explain.effective_search_mode, language::SearchMode::Global);
}

TEST_F(QueryEntryTest, ACachedAnswerIsAuditedOnceAndSampledAsAHit) {
  // Without a tenant or session the second identical query comes from the semantic cache.
  const auto ask = [&] {
    return engine_->execute_audited(in_mode("alpha graph", language::SearchMode::Local), std::string("alice"),
                                    std::nullopt, std::nullopt);
  };
  const auto first = ask();
  ASSERT_TRUE(first.has_value());
  const auto second = ask();
  ASSERT_TRUE(second.has_value());
  const auto third = ask();
  ASSERT_TRUE(third.has_value());
  // The first ask misses and the next two hit. The third response lists semantic_cache_hit exactly
  // once, each hit still writes its own Succeeded event, and metrics show 3 samples with 2 hits.
  EXPECT_EQ(std::ranges::count(third->explain.steps, std::string("semantic_cache_hit")), 1);
  EXPECT_EQ(second->evidence, first->evidence);
  ASSERT_EQ(sink_->events.size(), 3u);
  for (const auto& e : sink_->events) EXPECT_EQ(e.outcome, AuditOutcome::Succeeded);
  EXPECT_EQ(metrics().total, 3u);
  EXPECT_EQ(metrics().cache_hits, 2u);
  // The tool's queries carry a tenant and are never served from the cache.
  const auto tenant_query = as_admin(in_mode("alpha graph", language::SearchMode::Local));
  ASSERT_TRUE(tenant_query.has_value());
  EXPECT_EQ(std::ranges::count(tenant_query->explain.steps, std::string("semantic_cache_hit")), 0);
  // The tenant query adds no hit, so the count stays at 2.
  EXPECT_EQ(metrics().cache_hits, 2u);
}

// Each mode runs with top_k 1, with and without a relation filter. The test gathers every node id
// a response can name and requires each to be below 100, the lowest foreign id. The serialized
// JSON is also searched for the foreign text and source, so a leak through any other field is
// caught too.
TEST_F(QueryEntryTest, NoFieldOfAResponseNamesAnotherTenantsNode) {
  // Tenant "u"'s nodes are the nearest to the query and linked from and to tenant "t"'s nodes.
  commit({put(make_node(100, "alpha graph foreign", {{"tenant", "u"}, {"source", "secret.txt"}}, embedding_of("alpha graph"))),
          put(make_node(101, "alpha graph foreign", {{"tenant", "u"}, {"source", "secret.txt"}}, embedding_of("alpha graph"))),
          link(1, 100, "secret_relation"), link(100, 1, "mentions"), link(2, 101, "secret_relation")});
  for (const auto mode : {language::SearchMode::Local, language::SearchMode::Global, language::SearchMode::Drift,
                          language::SearchMode::Auto}) {
    SCOPED_TRACE(static_cast<int>(mode));
    for (const bool filtered : {false, true}) {
      language::QueryRequest r = in_mode("alpha graph", mode);
      r.top_k = 1;
      if (filtered) r.filters.relation_type = {"mentions"};
      const auto got = as_admin(r);
      ASSERT_TRUE(got.has_value());
      const std::string text = got->to_json_value().dump();
      EXPECT_EQ(text.find("secret"), std::string::npos) << text;
      EXPECT_EQ(text.find("foreign"), std::string::npos) << text;
      std::vector<std::uint64_t> ids;
      for (const auto& n : got->evidence.nodes) ids.push_back(n.id);
      for (const auto& e : got->evidence.edges) ids.insert(ids.end(), {e.source, e.target});
      for (const auto& c : got->citations) ids.push_back(c.node_id);
      for (const auto& a : got->explain.anchors) ids.push_back(a.node_id);
      for (const auto& p : got->explain.expansion_paths) ids.insert(ids.end(), p.path.begin(), p.path.end());
      // An exclusion without a node id counts as 0, which passes the bound.
      for (const auto& x : got->explain.exclusions) ids.push_back(x.node_id.value_or(0));
      for (const auto id : ids) EXPECT_LT(id, 100u) << text;
    }
  }
}

TEST_F(QueryEntryTest, ADanglingEdgeOfTheTenantsOwnNodeShowsAsAMissingNode) {
  // The session's edges name ids no node holds: 99 from the tenant's node 1, 98 from 99, and 97
  // from the other tenant's node 100.
  commit({put(make_node(100, "alpha graph foreign", {{"tenant", "u"}}, embedding_of("alpha graph")))});
  // The session's owner is alice in tenant "t", the same as the admin principal, so its edges take
  // part in this query's traversal.
  repository_->sessions().get_or_create("s1", [](storage::session::Session& session) {
    session.owner = storage::session::SessionOwner{"alice", "t"};
    session.edges = {{.source = 1, .target = 99, .relation = "mentions", .weight = 1.0f},
                     {.source = 99, .target = 98, .relation = "mentions", .weight = 1.0f},
                     {.source = 100, .target = 97, .relation = "mentions", .weight = 1.0f}};
  });
  for (const auto mode : {language::SearchMode::Local, language::SearchMode::Drift}) {
    SCOPED_TRACE(static_cast<int>(mode));
    language::QueryRequest r = in_mode("alpha graph", mode);
    r.session_id = "s1";
    // Depth 3 would reach 98 through 99 if 99 were a node. The checks show that 99 is reported as
    // missing exactly once, and that neither 98 nor 97, which hangs off the other tenant's node,
    // appears in any exclusion.
    r.traversal.depth = 3;
    const auto got = as_admin(r);
    ASSERT_TRUE(got.has_value()) << message(got.error());
    const auto& exclusions = got->explain.exclusions;
    EXPECT_EQ(std::ranges::count(exclusions, language::Exclusion{99, "missing_node"}), 1);
    for (const auto& x : exclusions) {
      EXPECT_NE(x.node_id, std::optional<std::uint64_t>(98));
      EXPECT_NE(x.node_id, std::optional<std::uint64_t>(97));
    }
  }
}

// Runs the base SetUp first, so the sink and graph are in place before the FixedProvider is
// installed.
class GlobalPathTest : public QueryEntryTest {
 protected:
  void SetUp() override {
    QueryEntryTest::SetUp();
    install_provider(provider_);
  }
  std::shared_ptr<FixedProvider> provider_ = std::make_shared<FixedProvider>();
};

// Only "alpha cluster" makes it into the answer. Its last two values, 0 and 3, show up as L0-C3.
// Map-reduce runs between vector_search and graph_expansion, and the provider is called once, with
// the live view's snapshot id and tenant "t".
TEST_F(GlobalPathTest, ALiveQueryMapsReducesTheSummariesOfTheCurrentPosition) {
  provider_->summaries = {{std::nullopt, {1}, "alpha cluster", 0, 3}, {std::nullopt, {2}, "unrelated words", 1, 0}};
  const auto got = as_admin(in_mode("alpha", language::SearchMode::Global));
  ASSERT_TRUE(got.has_value()) << message(got.error());
  EXPECT_EQ(got->answer, "Global synthesis from 1 community summaries: [Community L0-C3] alpha cluster");
  EXPECT_EQ(got->explain.steps,
            (std::vector<std::string>{"vector_search", "community_map_reduce", "graph_expansion", "context_pruning"}));
  EXPECT_EQ(provider_->seen_views, (std::vector<std::string>{snapshot_}));
  EXPECT_EQ(provider_->seen_tenants, (std::vector<std::optional<std::string>>{"t"}));
}

// The request is pinned to snapshot_. A summary with no validity range makes the global path fall
// back. Once ranges are given, only the summary whose range [lsn, lsn] holds the pinned position
// is used; the one starting at lsn + 1 is left out.
TEST_F(GlobalPathTest, APinnedQueryUsesOnlySummariesValidAtItsPosition) {
  const std::uint64_t lsn = testing::lsn_of(snapshot_);
  language::QueryRequest r = in_mode("alpha", language::SearchMode::Global);
  r.snapshot_id = snapshot_;

  provider_->summaries = {{std::nullopt, {1}, "alpha live only", 0, 1}};
  auto got = as_admin(r);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->explain.steps.back(), "global_fallback_snapshot_pinned");
  EXPECT_EQ(got->explain.exclusions.back(), (language::Exclusion{std::nullopt, "global_summary_disabled_by_snapshot_pin"}));

  provider_->summaries = {{std::pair{lsn, lsn}, {1}, "alpha at this position", 0, 4},
                          {std::pair{lsn + 1, lsn + 5}, {1}, "alpha later", 0, 5}};
  got = as_admin(r);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->answer, "Global synthesis from 1 community summaries: [Community L0-C4] alpha at this position");
}

// Four fallbacks are checked in turn. They are no summaries at all, an entity type filter, and a
// traversal relation filter, whose answer comes from the vector path. The last is a query, "zeta",
// that no summary matches.
TEST_F(GlobalPathTest, FallbacksLeaveTheirNotes) {
  provider_->summaries = {};
  auto got = as_admin(in_mode("alpha", language::SearchMode::Global));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->explain.steps.back(), "global_fallback_no_community_data");
  EXPECT_EQ(got->explain.exclusions.back(), (language::Exclusion{std::nullopt, "no_community_data_fallback_to_vector"}));

  provider_->summaries = {{std::nullopt, {1}, "alpha", 0, 1}};
  language::QueryRequest filtered = in_mode("alpha", language::SearchMode::Global);
  filtered.filters.entity_type = {"person"};
  got = as_admin(filtered);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->explain.steps.back(), "global_fallback_summary_constraints");

  language::QueryRequest related = in_mode("alpha", language::SearchMode::Global);
  related.traversal.relation_types = {"mentions"};
  got = as_admin(related);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->answer.value_or("").rfind("Answer synthesized from", 0), 0u);
  EXPECT_EQ(got->explain.exclusions.back(),
            (language::Exclusion{std::nullopt, "global_summary_disabled_by_relation_filter"}));

  got = as_admin(in_mode("zeta", language::SearchMode::Global));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->explain.exclusions.back(), (language::Exclusion{std::nullopt, "global_no_relevant_community_summary"}));
}

// Retention is judged per tenant. A retention node in tenant "u" leaves tenant "t"'s steps, answer
// and evidence unchanged. Tenant "u" itself, and tenant "t" once it holds such a node, take the
// summary-constraints fallback.
TEST_F(GlobalPathTest, OnlyTheTenantsOwnRetentionDataTurnsSummariesOff) {
  provider_->summaries = {{std::nullopt, {1}, "alpha cluster", 0, 3}};
  const std::vector<std::string> map_reduce = {"vector_search", "community_map_reduce", "graph_expansion",
                                               "context_pruning"};
  const auto before = as_admin(in_mode("alpha", language::SearchMode::Global));
  ASSERT_TRUE(before.has_value()) << message(before.error());
  ASSERT_EQ(before->explain.steps, map_reduce);

  // Another tenant's node with a retention limit changes nothing for tenant "t", at the new
  // position and on asking again.
  commit({put(make_node(200, "alpha other", {{"tenant", "u"}, {"retention_until_unix", "99999999999"}}))});
  for (int i = 0; i < 2; ++i) {
    const auto after = as_admin(in_mode("alpha", language::SearchMode::Global));
    ASSERT_TRUE(after.has_value()) << message(after.error());
    EXPECT_EQ(after->explain.steps, map_reduce);
    EXPECT_EQ(after->answer, before->answer);
    EXPECT_EQ(after->evidence, before->evidence);
  }
  // Tenant "u" itself, and tenant "t" once it holds such a node, take the summary-constraints
  // fallback.
  const auto other = as(core::access::Principal("bob", "u").with_roles({"admin"}),
                        in_mode("alpha", language::SearchMode::Global));
  ASSERT_TRUE(other.has_value()) << message(other.error());
  EXPECT_EQ(other->explain.steps.back(), "global_fallback_summary_constraints");
  commit({put(make_node(201, "alpha kept", {{"tenant", "t"}, {"retention_until_unix", "99999999999"}}))});
  const auto own = as_admin(in_mode("alpha", language::SearchMode::Global));
  ASSERT_TRUE(own.has_value()) << message(own.error());
  EXPECT_EQ(own->explain.steps.back(), "global_fallback_summary_constraints");
}

// A provider error becomes QueryErrc::Repository, and the query is audited once as Failed.
TEST_F(GlobalPathTest, AProviderFailureFailsTheQueryAsARepositoryError) {
  provider_->fail = true;
  const auto got = as_admin(in_mode("alpha", language::SearchMode::Global));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, QueryErrc::Repository);
  ASSERT_EQ(sink_->events.size(), 1u);
  EXPECT_EQ(sink_->events[0].outcome, AuditOutcome::Failed);
}

}  // namespace
}  // namespace query::engine
