/*
 * Tests the per-node and per-request filters. exclusion_reason and passes_node_filters must agree
 * on each case. Tenant mismatch wins even over expired retention. A retention limit expires when
 * it is at or before the clock, and empty, garbled, negative or overflowing limits count as no
 * limit. Further tests cover time-range parsing, the retention clock, relation sets, edge
 * admissibility, community-summary relevance and the earliest readable retention.
 */
#include "query/engine/node_filters.h"

#include <gtest/gtest.h>

#include "query/language/dates.h"

namespace query::engine {
namespace {

using core::model::Node;

// Builds a node with id 1 whose only content is the given string properties.
Node node(std::initializer_list<std::pair<const char*, const char*>> properties) {
  Node n;
  n.id = 1;
  for (const auto& [k, v] : properties) n.properties[k] = v;
  return n;
}

// Both bounds are inclusive, as the first-day and last-day cases show.
ParsedTimeRange january() {
  return std::pair(*language::parse_date("2024-01-01"), *language::parse_date("2024-01-31"));
}

TEST(ExclusionReason, EachFilterInItsOrder) {
  const TextSet none;
  const TextSet people = {"person"};
  const std::optional<std::string> tenant = "t1";
  struct Case {
    const char* name;
    Node node;
    TextSet entity_types;
    ParsedTimeRange range;
    std::optional<std::uint64_t> now;
    std::optional<std::string> tenant;
    std::optional<std::string_view> reason;
  };
  // A limit of 100 expires at clock 100 while 101 does not. "+100" reads as 100, and only a date
  // without a time passes the range check.
  const Case kCases[] = {
      {"no filters", node({}), none, {}, std::nullopt, std::nullopt, std::nullopt},
      {"no tenant property", node({}), none, {}, std::nullopt, tenant, kTenantFiltered},
      {"other tenant even if expired", node({{"tenant", "t2"}, {"retention_until_unix", "1"}}), none, {}, 100,
       tenant, kTenantFiltered},
      {"own tenant", node({{"tenant", "t1"}}), none, {}, std::nullopt, tenant, std::nullopt},
      {"tenant is byte exact", node({{"tenant", "T1"}}), none, {}, std::nullopt, tenant, kTenantFiltered},
      {"retention at the clock", node({{"retention_until_unix", "100"}}), none, {}, 100, std::nullopt,
       kRetentionExpired},
      {"retention after the clock", node({{"retention_until_unix", "101"}}), none, {}, 100, std::nullopt,
       std::nullopt},
      {"retention with plus", node({{"retention_until_unix", "+100"}}), none, {}, 100, std::nullopt,
       kRetentionExpired},
      {"negative retention is no limit", node({{"retention_until_unix", "-5"}}), none, {}, 100, std::nullopt,
       std::nullopt},
      {"empty retention is no limit", node({{"retention_until_unix", ""}}), none, {}, 100, std::nullopt,
       std::nullopt},
      {"garbled retention is no limit", node({{"retention_until_unix", "12x"}}), none, {}, 100, std::nullopt,
       std::nullopt},
      {"overflowing retention is no limit", node({{"retention_until_unix", "99999999999999999999"}}), none, {}, 100,
       std::nullopt, std::nullopt},
      {"no clock, nothing expires", node({{"retention_until_unix", "1"}}), none, {}, std::nullopt, std::nullopt,
       std::nullopt},
      {"entity type missing", node({}), people, {}, std::nullopt, std::nullopt, kEntityTypeFiltered},
      {"entity type other", node({{"entity_type", "place"}}), people, {}, std::nullopt, std::nullopt,
       kEntityTypeFiltered},
      {"entity type kept", node({{"entity_type", "person"}}), people, {}, std::nullopt, std::nullopt, std::nullopt},
      {"first day", node({{"timestamp", "2024-01-01"}}), none, january(), std::nullopt, std::nullopt, std::nullopt},
      {"last day", node({{"timestamp", "2024-01-31"}}), none, january(), std::nullopt, std::nullopt, std::nullopt},
      {"day after", node({{"timestamp", "2024-02-01"}}), none, january(), std::nullopt, std::nullopt,
       kTimeRangeFiltered},
      {"date-time is not a date", node({{"timestamp", "2024-01-15T10:00:00Z"}}), none, january(), std::nullopt,
       std::nullopt, kTimeRangeFiltered},
      {"no timestamp", node({}), none, january(), std::nullopt, std::nullopt, kTimeRangeFiltered},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exclusion_reason(c.node, c.entity_types, c.range, c.now, c.tenant), c.reason);
    // A node passes exactly when exclusion_reason gives no reason.
    EXPECT_EQ(passes_node_filters(c.node, c.entity_types, c.range, c.now, c.tenant), !c.reason.has_value());
  }
}

TEST(RequestFilters, TimeRangeRetentionClockAndRelations) {
  language::QueryRequest r;
  r.query = "q";
  // With no time_range set, parsing succeeds with an empty range.
  EXPECT_EQ(parse_time_range(r).value(), ParsedTimeRange());
  r.filters.time_range = language::TimeRange{"2024-01-01", "2024-01-31"};
  EXPECT_EQ(parse_time_range(r).value(), january());
  r.filters.time_range = language::TimeRange{"2024-01-31", "2024-01-01"};  // not compared here
  EXPECT_TRUE(parse_time_range(r).has_value());
  r.filters.time_range = language::TimeRange{"2024-01-01", "soon"};
  ASSERT_FALSE(parse_time_range(r).has_value());
  // Any unreadable bound fails the whole parse with this message.
  EXPECT_EQ(message(parse_time_range(r).error()), "invalid query: filters.time_range.from/to must be YYYY-MM-DD");

  // A live request gets the supplied clock. Setting snapshot_id or time_travel gives no clock, and
  // without a clock no node expires.
  EXPECT_EQ(retention_now(r, 1'700'000'000), 1'700'000'000u);
  r.snapshot_id = "wal-lsn-1";
  EXPECT_EQ(retention_now(r, 1'700'000'000), std::nullopt);
  r.snapshot_id.reset();
  r.time_travel = "2024-01-01";
  EXPECT_EQ(retention_now(r, 1'700'000'000), std::nullopt);

  r.filters.relation_type = {"a"};
  r.traversal.relation_types = {"b", "a"};
  // The allowed set is the deduplicated union of filters.relation_type and
  // traversal.relation_types.
  EXPECT_EQ(allowed_relation_set(r), (TextSet{"a", "b"}));
  // An empty set allows every relation.
  EXPECT_TRUE(filter_allows("x", {}));
  EXPECT_FALSE(filter_allows("x", {"y"}));
}

// An edge passes only when both endpoints are in the kept set and its relation is allowed; an
// empty relation set allows any relation.
TEST(EdgeIsAdmissible, BothEndsKeptAndRelationAllowed) {
  const language::EvidenceEdge e{.source = 1, .target = 2, .relation = "mentions"};
  EXPECT_TRUE(edge_is_admissible(e, {1, 2}, {}));
  EXPECT_TRUE(edge_is_admissible(e, {1, 2}, {"mentions"}));
  EXPECT_FALSE(edge_is_admissible(e, {1, 2}, {"cites"}));
  EXPECT_FALSE(edge_is_admissible(e, {1}, {"mentions"}));
  EXPECT_FALSE(edge_is_admissible(e, {}, {}));
}

// A summary is relevant only with a positive score (NaN fails) and at least one top node present
// in the map that passes the filters. Node 5 is absent from the map, and node 6 passes only for
// tenant "t1".
TEST(SummaryIsRelevant, PositiveScoreAndOnePassingTopNode) {
  storage::community::CommunitySummary s;
  s.top_nodes = {5, 6};
  std::unordered_map<std::uint64_t, Node> nodes;
  nodes[6] = node({{"tenant", "t1"}});
  const std::optional<std::string> tenant = "t1";
  EXPECT_TRUE(summary_is_relevant({&s, 0.5f}, nodes, {}, {}, std::nullopt, tenant));
  EXPECT_FALSE(summary_is_relevant({&s, 0.0f}, nodes, {}, {}, std::nullopt, tenant));
  EXPECT_FALSE(summary_is_relevant({&s, std::numeric_limits<float>::quiet_NaN()}, nodes, {}, {}, std::nullopt, tenant));
  EXPECT_FALSE(summary_is_relevant({&s, 0.5f}, nodes, {}, {}, std::nullopt, std::optional<std::string>("t2")));
  EXPECT_FALSE(summary_is_relevant({&s, 0.5f}, {}, {}, {}, std::nullopt, tenant));
  storage::community::CommunitySummary empty;
  EXPECT_FALSE(summary_is_relevant({&empty, 0.5f}, nodes, {}, {}, std::nullopt, tenant));
}

TEST(EarliestRetention, SmallestReadableLimit) {
  const std::vector<Node> nodes = {node({{"retention_until_unix", "300"}}), node({}),
                                   node({{"retention_until_unix", "+200"}}), node({{"retention_until_unix", "-1"}})};
  // "+200" reads as 200 and is the smallest; "-1" and the node without the property are skipped.
  EXPECT_EQ(earliest_retention(nodes), 200u);
  // A span holding only the node without a limit gives no retention at all.
  EXPECT_EQ(earliest_retention(std::span<const Node>(nodes).subspan(1, 1)), std::nullopt);
}

}  // namespace
}  // namespace query::engine
