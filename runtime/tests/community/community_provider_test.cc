/*
 * Tests the tenant filters, the node labels, the community summaries and the provider that caches
 * summaries per snapshot position and tenant. ViewBuilder collects nodes and adjacency into a
 * GraphState and hands it to a GraphView under a snapshot id. The provider tests read its
 * detections counter to tell a cache hit from a fresh detection, and they read its cached keys to
 * see what eviction keeps.
 */
#include "runtime/community/community_provider.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/graph/graph_state.h"

namespace runtime::community {
namespace {

using core::model::Node;
using storage::repo::GraphView;

Node node(std::uint64_t id, std::string text, core::model::StringMap properties = {}) {
  return Node{.id = id, .embedding = {}, .text = std::move(text), .properties = std::move(properties)};
}

// Builds a view from nodes and edges, named `snapshot_id`.
class ViewBuilder {
 public:
  ViewBuilder& add(Node n) {
    state_.nodes.emplace(n.id, std::move(n));
    return *this;
  }
  ViewBuilder& edge(std::uint64_t s, std::uint64_t t, std::string relation = "rel", float weight = 1.0f) {
    state_.store.add_adjacency(s, t, relation, weight);
    return *this;
  }
  // Moves the collected state out, so each builder yields one view; ViewBuilder().view(id) gives
  // an empty graph under that id.
  std::shared_ptr<const GraphView> view(std::string snapshot_id) {
    return std::make_shared<const GraphView>(std::move(state_), std::move(snapshot_id));
  }

 private:
  storage::graph::GraphState state_{storage::repo::IndexMemoryOptions{}};
};

// Two tenants' triangles, one cross-tenant edge and a node without a tenant linked to tenant a.
std::shared_ptr<const GraphView> two_tenants(std::string snapshot_id = "wal-lsn-7") {
  ViewBuilder b;
  for (std::uint64_t id : {1, 2, 3}) b.add(node(id, "a" + std::to_string(id), {{"tenant", "a"}}));
  for (std::uint64_t id : {4, 5, 6}) b.add(node(id, "b" + std::to_string(id), {{"tenant", "b"}}));
  b.add(node(9, "free"));
  // Edge 3-4 crosses tenants and edge 9-1 ties the tenantless node to tenant a, so a run for
  // tenant a must drop both.
  b.edge(1, 2).edge(2, 3).edge(3, 1).edge(4, 5).edge(5, 6).edge(6, 4).edge(3, 4).edge(9, 1);
  return b.view(std::move(snapshot_id));
}

std::vector<std::uint64_t> members_seen(const std::vector<CommunitySummary>& summaries) {
  std::vector<std::uint64_t> ids;
  for (const auto& s : summaries)
    for (auto id : s.top_nodes) ids.push_back(id);
  return ids;
}

TEST(TenantFilters, MatchAndLiveFollowTenantAndRetention) {
  const Node tenant_a = node(1, "x", {{"tenant", "a"}});
  const Node no_tenant = node(2, "x");
  // With no tenant asked for, any node matches, even one without a tenant property; the match is
  // case-sensitive.
  EXPECT_TRUE(tenant_matches(std::nullopt, no_tenant));
  EXPECT_TRUE(tenant_matches(std::string("a"), tenant_a));
  EXPECT_FALSE(tenant_matches(std::string("A"), tenant_a));
  EXPECT_FALSE(tenant_matches(std::string("a"), no_tenant));

  struct Case {
    const char* name;
    std::optional<std::string> retention;
    bool live;
  };
  // With now at 100, a node stays live unless its retention parses as a whole number no greater
  // than 100. So 100 and 99 expire, and +100 expires too because the plus sign still parses.
  // Values that do not parse keep the node live: empty, a lone sign, a negative, a word, a leading
  // space, or one past the 64-bit maximum.
  const Case kCases[] = {
      {"missing", std::nullopt, true},     {"later", "101", true},       {"equal to now", "100", false},
      {"earlier", "99", false},           {"plus sign", "+100", false}, {"empty", "", true},
      {"sign alone", "+", true},          {"negative", "-5", true},     {"not a number", "soon", true},
      {"overflow", "18446744073709551616", true}, {"max", "18446744073709551615", true},
      {"space", " 99", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    core::model::StringMap props{{"tenant", "a"}};
    if (c.retention) props.emplace("retention_until_unix", *c.retention);
    EXPECT_EQ(tenant_live("a", 100, node(1, "x", props)), c.live);
  }
  // Being live also needs a matching tenant, so these two are not live even without any retention
  // value.
  EXPECT_FALSE(tenant_live("a", 100, no_tenant));
  EXPECT_FALSE(tenant_live("b", 100, tenant_a));
}

TEST(NodeLabels, LabelIsTheFirst240CharactersWhateverTheirBytes) {
  std::string text;
  // 300 two-byte characters make 600 bytes; the label keeps 240 characters, 480 bytes, so the cut
  // counts characters and not bytes.
  for (int i = 0; i < 300; ++i) text += "\xC3\xA9";  // two bytes each
  EXPECT_EQ(node_label(text).size(), 480u);
  EXPECT_EQ(node_label("short"), "short");
  EXPECT_EQ(node_label(""), "");
}

TEST(NodeLabels, SummaryListsAtMost16LabelsAndSkipsUnlabelledMembers) {
  NodeLabelSummarizer::Labels labels;
  std::vector<std::uint64_t> members;
  // Counting down while inserting at the front leaves members ascending 1 to 20 while the labels
  // run descending, so the expected text shows that output follows the member order. Member 3 gets
  // no label.
  for (std::uint64_t id = 20; id >= 1; --id) {
    members.insert(members.begin(), id);
    if (id != 3) labels.emplace_back(id, "n" + std::to_string(id));
  }
  // A second label for an id that already has one is ignored; the first wins.
  labels.emplace_back(5, "a second label of 5 is dropped");
  const NodeLabelSummarizer summarizer(labels);
  const std::string text = summarizer.summarize(1, 4, members, {});
  // Only the first 16 members are looked at, and member 3 among them has no label, so 15 labels
  // appear while the count still says 20 nodes.
  EXPECT_EQ(text,
            "L1-C4: 20 nodes; n1 | n2 | n4 | n5 | n6 | n7 | n8 | n9 | n10 | n11 | n12 | n13 | n14 | n15 | n16");
  const std::vector<std::uint64_t> unlabelled = {3};
  EXPECT_EQ(summarizer.summarize(0, 0, unlabelled, unlabelled), "L0-C0: 1 nodes; ");
  const NodeLabelSummarizer raw({{1, "a|\"b\"\n"}});
  const std::vector<std::uint64_t> one = {1};
  // Labels are copied verbatim: the pipe, the quotes and the newline are not escaped.
  EXPECT_EQ(raw.summarize(0, 2, one, one), "L0-C2: 1 nodes; a|\"b\"\n");
}

TEST(ComputeCommunities, KeepsOnlyTheTenantsLiveNodesAndIgnoresCrossTenantEdges) {
  ViewBuilder b;
  b.add(node(1, "one", {{"tenant", "a"}}))
      .add(node(2, "two", {{"tenant", "a"}, {"retention_until_unix", "100"}}))
      .add(node(3, "three", {{"tenant", "a"}, {"retention_until_unix", "garbage"}}))
      .add(node(4, "four", {{"tenant", "b"}}))
      .edge(1, 2)
      .edge(1, 3)
      .edge(3, 4);
  const auto view = b.view("wal-lsn-3");
  // At now 100, node 2 (retention 100) has expired, node 3's unparseable retention keeps it live,
  // and node 4 belongs to tenant b, so the first community is nodes 1 and 3.
  const auto summaries = compute_communities_at(*view, "a", 100);
  ASSERT_FALSE(summaries.empty());
  for (const auto& s : summaries) {
    EXPECT_FALSE(s.lsn_range.has_value());
    EXPECT_EQ(s.text.find("two"), std::string::npos) << s.text;
    EXPECT_EQ(s.text.find("four"), std::string::npos) << s.text;
  }
  EXPECT_NE(summaries[0].text.find("one | three"), std::string::npos) << summaries[0].text;
  EXPECT_EQ(summaries[0].text.find("L0-C0: 2 nodes; "), 0u) << summaries[0].text;
}

TEST(RuntimeCommunityProviderTest, StampsThePositionAndCachesPerPositionAndTenant) {
  RuntimeCommunityProvider provider;
  // The plus sign and leading zeros still parse to position 7, the same position the later plain
  // id names, so both calls share one cache entry and every summary is stamped with the range 7 to
  // 7.
  const auto view = two_tenants("wal-lsn-+007");
  auto first = provider.communities(view, std::string("a"));
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->empty());
  for (const auto& s : *first) {
    EXPECT_EQ(s.lsn_range, (std::pair<std::uint64_t, std::uint64_t>{7, 7}));
    EXPECT_EQ(s.text.find("b4"), std::string::npos) << "an edge to another tenant is ignored";
    EXPECT_EQ(s.text.find("free"), std::string::npos);
  }
  auto second = provider.communities(two_tenants("wal-lsn-7"), std::string("a"));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(provider.detections(), 1u) << "the second call is served from the cache";

  // The tenantless request is a new key at the same position, so it runs a second detection and
  // takes in node 9.
  auto all = provider.communities(view, std::nullopt);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(provider.detections(), 2u);
  bool saw_free = false;
  for (const auto& s : *all) saw_free = saw_free || s.text.find("free") != std::string::npos;
  EXPECT_TRUE(saw_free) << "without a tenant every node takes part, also one without a tenant property";
  const std::vector<CommunityCacheKey> keys = provider.cached_keys();
  ASSERT_EQ(keys.size(), 2u);
  // The absent tenant sorts before any named one, as std::optional orders them.
  EXPECT_EQ(keys[0], (CommunityCacheKey{7, std::nullopt})) << "no tenant orders first";
  EXPECT_EQ(keys[1], (CommunityCacheKey{7, "a"}));
}

TEST(RuntimeCommunityProviderTest, ProviderIgnoresRetention) {
  ViewBuilder b;
  // Node 1's retention of 1 is long past, yet the node appears, because the provider does not
  // filter by retention the way compute_communities_at does.
  b.add(node(1, "old", {{"tenant", "a"}, {"retention_until_unix", "1"}})).add(node(2, "new", {{"tenant", "a"}})).edge(1, 2);
  RuntimeCommunityProvider provider;
  const auto summaries = provider.communities(b.view("wal-lsn-1"), std::string("a"));
  ASSERT_TRUE(summaries.has_value());
  ASSERT_FALSE(summaries->empty());
  EXPECT_NE((*summaries)[0].text.find("old"), std::string::npos);
}

TEST(RuntimeCommunityProviderTest, A33rdKeyEvictsTheLowestKey) {
  RuntimeCommunityProvider provider;
  // Fills the cache with positions 1 to 32 under tenant t, which reaches its capacity of 32 keys.
  for (std::uint64_t p = 1; p <= 32; ++p) {
    ASSERT_TRUE(provider.communities(ViewBuilder().view("wal-lsn-" + std::to_string(p)), std::string("t")).has_value());
  }
  // A 33rd key arrives. The lowest key already cached, (1, t), is evicted, even though the
  // incoming key (1, none) sorts below it.
  ASSERT_TRUE(provider.communities(ViewBuilder().view("wal-lsn-1"), std::nullopt).has_value());
  auto keys = provider.cached_keys();
  ASSERT_EQ(keys.size(), 32u);
  EXPECT_EQ(keys.front(), (CommunityCacheKey{1, std::nullopt})) << "the lowest key then was (1, t): evicted";
  EXPECT_EQ(keys[1], (CommunityCacheKey{2, "t"}));
  // (1, none) is now the lowest; the next new key evicts it, however high it is.
  ASSERT_TRUE(provider.communities(ViewBuilder().view("wal-lsn-40"), std::nullopt).has_value());
  keys = provider.cached_keys();
  ASSERT_EQ(keys.size(), 32u);
  // Eviction goes by key order and not by age, so (1, none) goes next when (40, none) arrives.
  EXPECT_EQ(keys.front(), (CommunityCacheKey{2, "t"}));
  EXPECT_EQ(keys.back(), (CommunityCacheKey{40, std::nullopt}));
}

TEST(RuntimeCommunityProviderTest, AViewIdThatIsNotASnapshotIdIsRefusedWithoutCaching) {
  RuntimeCommunityProvider provider;
  // Each of these ids either lacks the exact lowercase prefix or lacks a parsable number after it.
  // The error carries the id as given, and nothing is cached or detected.
  for (const char* id : {"latest", "wal-lsn-", "wal-lsn-x", "WAL-LSN-1"}) {
    SCOPED_TRACE(id);
    const auto r = provider.communities(ViewBuilder().view(id), std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, storage::repo::RepositoryErrc::InvalidSnapshotId);
    EXPECT_EQ(r.error().inner, id);
  }
  EXPECT_TRUE(provider.cached_keys().empty());
  EXPECT_EQ(provider.detections(), 0u);
}

TEST(RuntimeCommunityProviderTest, ACommunityOf20MembersReports20Nodes) {
  ViewBuilder b;
  for (std::uint64_t id = 1; id <= 20; ++id) b.add(node(id, "m" + std::to_string(id)));
  for (std::uint64_t id = 1; id <= 20; ++id)
    for (std::uint64_t other = 1; other <= 20; ++other)
      if (id != other) b.edge(id, other);
  RuntimeCommunityProvider provider;
  const auto summaries = provider.communities(b.view("wal-lsn-2"), std::nullopt);
  ASSERT_TRUE(summaries.has_value());
  ASSERT_FALSE(summaries->empty());
  const std::string& text = (*summaries)[0].text;
  EXPECT_EQ(text.find("L0-C0: 20 nodes; m1 | m2"), 0u) << text;
  // Fifteen separators mean 16 labels, the cap, although all 20 members form the community.
  EXPECT_EQ(std::count(text.begin(), text.end(), '|'), 15);
  EXPECT_TRUE(members_seen(*summaries).size() >= 1u);
}

}  // namespace
}  // namespace runtime::community
