#include "storage/community/community_detector.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "community/louvain.h"

namespace storage::community {
namespace {

using Members = std::vector<std::vector<std::uint64_t>>;

// Records every call and labels each community with its level and id.
class RecordingSummarizer final : public CommunitySummarizer {
 public:
  using Call = std::tuple<std::uint64_t, std::uint64_t, std::vector<std::uint64_t>, std::vector<std::uint64_t>>;

  std::string summarize(std::uint64_t level, std::uint64_t community_id, std::span<const std::uint64_t> members,
                        std::span<const std::uint64_t> top_nodes) const override {
    calls.emplace_back(level, community_id, std::vector(members.begin(), members.end()),
                       std::vector(top_nodes.begin(), top_nodes.end()));
    return "L" + std::to_string(level) + "-C" + std::to_string(community_id);
  }

  mutable std::vector<Call> calls;
};

struct Link {
  std::uint64_t source;
  std::uint64_t target;
  float weight;
};

graph::Adjacency adjacency_of(const std::vector<Link>& links) {
  graph::Adjacency adjacency;
  for (const Link& l : links) adjacency.upsert(l.source, l.target, "rel", l.weight);
  return adjacency;
}

// Both directions of every pair, weight 1.
std::vector<Link> undirected(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& pairs) {
  std::vector<Link> links;
  for (const auto& [a, b] : pairs) {
    links.push_back({a, b, 1.0f});
    links.push_back({b, a, 1.0f});
  }
  return links;
}

Members members_of(const CommunityLevel& level) {
  Members out;
  for (const Community& c : level.communities) out.push_back(c.members);
  return out;
}

class CommunityDetectorTest : public ::testing::Test {
 protected:
  CommunityDetector& detect(const std::vector<Link>& links, std::uint64_t max_levels = 3) {
    detector_.emplace(adjacency_of(links));
    detector_->detect(max_levels, summarizer_);
    return *detector_;
  }

  std::optional<CommunityDetector> detector_;
  RecordingSummarizer summarizer_;
};

// Two pairs give two communities; the graph of communities has no weight, so its pass returns two
// singletons, which are not fewer, and only level 0 exists. N = 4 puts one node in the top list (of
// the equally ranked targets 20 and 40, the smaller id), so the second community falls back to its
// smallest member.
TEST_F(CommunityDetectorTest, TwoSeparatePairsStayTwoCommunitiesAtOneLevel) {
  const auto& d = detect({{10, 20, 1}, {30, 40, 1}});
  ASSERT_EQ(d.levels().size(), 1u);
  EXPECT_EQ(members_of(d.levels()[0]), (Members{{10, 20}, {30, 40}}));
  EXPECT_EQ(d.levels()[0].communities[1].id, 1u);
  EXPECT_EQ(d.top_nodes(), (std::vector<std::uint64_t>{20}));

  const std::vector<CommunitySummary> expected = {{std::nullopt, {20}, "L0-C0", 0, 0},
                                                  {std::nullopt, {30}, "L0-C1", 0, 1}};
  EXPECT_EQ(d.summaries(), expected);
  const std::vector<RecordingSummarizer::Call> calls = {{0, 0, {10, 20}, {20}}, {0, 1, {30, 40}, {30}}};
  EXPECT_EQ(summarizer_.calls, calls);
}

// a -> b: a joins b's community; in PageRank a passes 0.85 of its rank to b, and b is dangling.
TEST_F(CommunityDetectorTest, SingleEdgeGivesOneCommunityAndKnownRanks) {
  const auto& d = detect({{10, 20, 1}});
  ASSERT_EQ(d.levels().size(), 1u);
  EXPECT_EQ(members_of(d.levels()[0]), (Members{{10, 20}}));
  EXPECT_NEAR(d.scores().at(10), 0.3508771930, 1e-10);
  EXPECT_NEAR(d.scores().at(20), 0.6491228070, 1e-10);
  EXPECT_EQ(d.top_nodes(), (std::vector<std::uint64_t>{20}));
  ASSERT_EQ(d.summaries().size(), 1u);
  EXPECT_EQ(d.summaries()[0].top_nodes, (std::vector<std::uint64_t>{20}));

  detail::EntryGraph graph{2, {{0, 1, 1.0}}};
  const std::vector<double> first = detail::page_rank(graph, 1);
  EXPECT_DOUBLE_EQ(first[0], 0.2875);
  EXPECT_DOUBLE_EQ(first[1], 0.7125);
}

TEST_F(CommunityDetectorTest, StarIsOneCommunityAndNoFurtherLevel) {
  const auto& d = detect(undirected({{1, 2}, {1, 3}, {1, 4}, {1, 5}}));
  ASSERT_EQ(d.levels().size(), 1u);
  EXPECT_EQ(members_of(d.levels()[0]), (Members{{1, 2, 3, 4, 5}}));
}

// A source whose list lost its last entry is still a node: alone, and dangling in PageRank.
TEST_F(CommunityDetectorTest, NodeWithEmptyListIsACommunityOfItsOwn) {
  graph::Adjacency adjacency = adjacency_of({{1, 2, 1}, {5, 6, 1}});
  adjacency.remove_node(6);
  CommunityDetector d(std::move(adjacency));
  d.detect(3, summarizer_);
  EXPECT_EQ(members_of(d.levels()[0]), (Members{{1, 2}, {5}}));
  ASSERT_EQ(d.scores().size(), 3u);
  // 2 and 5 are dangling and 5 gets nothing from others, so it ranks like node 1.
  EXPECT_DOUBLE_EQ(d.scores().at(5), d.scores().at(1));
}

TEST_F(CommunityDetectorTest, ZeroWeightsGiveSingletons) {
  const auto& d = detect({{1, 2, 0}, {2, 3, 0}, {3, 1, 0}});
  ASSERT_EQ(d.levels().size(), 1u);
  EXPECT_EQ(members_of(d.levels()[0]), (Members{{1}, {2}, {3}}));
}

TEST_F(CommunityDetectorTest, EmptyGraphGivesOneEmptyLevelAndNothingElse) {
  const auto& d = detect({});
  ASSERT_EQ(d.levels().size(), 1u);
  EXPECT_TRUE(d.levels()[0].communities.empty());
  EXPECT_TRUE(d.scores().empty());
  EXPECT_TRUE(d.summaries().empty());
  EXPECT_TRUE(d.top_nodes().empty());
}

// 1 is linked to 2 and 3, which hang on 4 and 5 with weight 10. In the second pass 1 sees the
// communities {2, 4} and {3, 5} with exactly equal gains and joins the one with the smaller id; in
// the third the other one is not better by more than the threshold, so it stays. Level 1 merges
// both communities over the link 1 -> 3.
constexpr Link kTieGraph[] = {{1, 2, 1}, {1, 3, 1}, {2, 4, 10}, {3, 5, 10}};

TEST_F(CommunityDetectorTest, EqualGainsGoToTheSmallerCommunityAndLevelsMerge) {
  const auto& d = detect({std::begin(kTieGraph), std::end(kTieGraph)});
  ASSERT_EQ(d.levels().size(), 2u);
  EXPECT_EQ(members_of(d.levels()[0]), (Members{{1, 2, 4}, {3, 5}}));
  EXPECT_EQ(members_of(d.levels()[1]), (Members{{1, 2, 3, 4, 5}}));
  EXPECT_EQ(d.levels()[1].level, 1u);

  // Summaries and summarizer calls come level by level, then by id. N = 5 gives one top node.
  ASSERT_EQ(d.summaries().size(), 3u);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> order;
  for (const auto& s : d.summaries()) {
    order.emplace_back(s.level, s.id);
    EXPECT_FALSE(s.lsn_range.has_value());
    EXPECT_EQ(s.text, "L" + std::to_string(s.level) + "-C" + std::to_string(s.id));
  }
  EXPECT_EQ(order, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}, {0, 1}, {1, 0}}));
  EXPECT_EQ(summarizer_.calls.size(), 3u);
}

TEST_F(CommunityDetectorTest, MaxLevelsZeroBuildsOnlyLevelZero) {
  const auto& d = detect({std::begin(kTieGraph), std::end(kTieGraph)}, 0);
  EXPECT_EQ(d.max_levels(), 1u);
  EXPECT_EQ(d.levels().size(), 1u);
}

// A community that local moving left in two pieces is returned as two; a zero-weight edge connects.
TEST(CommunityStepsTest, DisconnectedCommunityIsSplit) {
  const detail::WeightedGraph w =
      detail::build_weighted_graph({5, {{0, 3, 1.0}, {1, 4, 0.0}, {2, 4, 1.0}}});
  const std::vector<detail::Index> community = {7, 7, 7, 7, 7};
  EXPECT_EQ(detail::split_connected(w, community),
            (std::vector<std::vector<detail::Index>>{{0, 3}, {1, 2, 4}}));
  const std::vector<detail::Index> other = {7, 8, 7, 7, 8};
  EXPECT_EQ(detail::split_connected(w, other), (std::vector<std::vector<detail::Index>>{{0, 3}, {1, 4}, {2}}));
}

// Reverse and parallel entries sum into one weight, a self loop counts twice.
TEST(CommunityStepsTest, WeightedGraphSumsEntries) {
  detail::EntryGraph graph{3, {{0, 1, 1.0}, {0, 1, 2.0}, {1, 0, 4.0}, {2, 2, 0.5}}};
  const detail::WeightedGraph w = detail::build_weighted_graph(graph);
  EXPECT_EQ(std::vector(w.neighbours_of(0).begin(), w.neighbours_of(0).end()), (std::vector<detail::Index>{1}));
  EXPECT_DOUBLE_EQ(w.weights_of(0)[0], 7.0);
  EXPECT_DOUBLE_EQ(w.weights_of(1)[0], 7.0);
  EXPECT_DOUBLE_EQ(w.weights_of(2)[0], 1.0);
  EXPECT_DOUBLE_EQ(detail::weighted_degree(w, 2), 1.0);
}

TEST(CommunityStepsTest, TopListSizes) {
  constexpr std::pair<std::size_t, std::size_t> kCases[] = {{0, 0}, {1, 1}, {5, 1}, {25, 3}, {100, 10}};
  for (const auto& [n, count] : kCases) {
    SCOPED_TRACE(n);
    EXPECT_EQ(detail::top_count(n), count);
  }
}

// Unusual weights take defined paths: every level still covers every node once, and the top list
// is well formed with NaN scores ranked last.
TEST_F(CommunityDetectorTest, UnusualWeightsStillPartitionEveryNode) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const std::vector<std::vector<Link>> cases = {
      {{1, 2, kNaN}, {2, 3, 1}, {3, 4, 1}},
      {{1, 2, kInf}, {2, 3, 1}, {3, 4, 1}},
      {{1, 2, -1}, {2, 1, 1}, {3, 4, 2}, {4, 3, -2}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& d = detect(cases[i]);
    for (const CommunityLevel& level : d.levels()) {
      std::vector<std::uint64_t> all;
      for (const Community& c : level.communities) all.insert(all.end(), c.members.begin(), c.members.end());
      std::ranges::sort(all);
      EXPECT_EQ(all, (std::vector<std::uint64_t>{1, 2, 3, 4}));
    }
    EXPECT_EQ(d.top_nodes().size(), 1u);
  }
}

// A random graph built in two insertion orders (so its hash maps iterate differently) gives the
// same levels, scores and summaries, also when detect runs again; every level is a partition with
// fewer communities than the one before, members ascending, communities ordered by smallest member.
TEST(CommunityDeterminismTest, SameGraphSameResult) {
  std::mt19937_64 random(7);
  std::vector<Link> links;
  for (int i = 0; i < 6000; ++i) {
    const std::uint64_t a = random() % 1500;
    const std::uint64_t b = (a / 50) * 50 + random() % 60;  // mostly within blocks of 50
    links.push_back({a * 7919, b * 7919, static_cast<float>(random() % 5 + 1)});
  }
  std::vector<Link> shuffled = links;
  std::ranges::stable_sort(shuffled, [](const Link& x, const Link& y) { return x.source % 13 < y.source % 13; });

  RecordingSummarizer summarizer;
  CommunityDetector first(adjacency_of(links));
  first.detect(3, summarizer);
  CommunityDetector second(adjacency_of(shuffled));
  second.detect(3, summarizer);
  EXPECT_EQ(first.levels(), second.levels());
  EXPECT_EQ(first.scores(), second.scores());
  EXPECT_EQ(first.summaries(), second.summaries());
  const auto levels = first.levels();
  const auto summaries = first.summaries();
  first.detect(3, summarizer);
  EXPECT_EQ(first.levels(), levels);
  EXPECT_EQ(first.summaries(), summaries);

  ASSERT_GE(levels.size(), 2u);
  for (std::size_t l = 0; l < levels.size(); ++l) {
    if (l > 0) {
      EXPECT_LT(levels[l].communities.size(), levels[l - 1].communities.size());
    }
    std::vector<std::uint64_t> all;
    for (std::size_t c = 0; c < levels[l].communities.size(); ++c) {
      const auto& members = levels[l].communities[c].members;
      EXPECT_EQ(levels[l].communities[c].id, c);
      EXPECT_TRUE(std::ranges::is_sorted(members));
      if (c > 0) {
        EXPECT_LT(levels[l].communities[c - 1].members.front(), members.front());
      }
      all.insert(all.end(), members.begin(), members.end());
    }
    std::ranges::sort(all);
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    EXPECT_EQ(all.size(), first.scores().size());
  }
}

}  // namespace
}  // namespace storage::community
