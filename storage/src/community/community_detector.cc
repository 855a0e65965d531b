/*
 * Groups the graph's nodes into communities level by level with repeated Louvain passes, ranks the
 * nodes with PageRank and asks a summarizer for one text per community. detect maps node ids to
 * dense positions, runs a pass on the input graph, then on graphs whose nodes are the previous
 * level's communities, expanding each merged community back to node positions. It stops after
 * max_levels levels, when fewer than two communities remain, or when a pass merges none. Results
 * go to levels_, summaries_ and scores_, and top_nodes reads scores_ as detect last left it.
 */
#include "storage/community/community_detector.h"

#include <algorithm>
#include <utility>

#include "community/louvain.h"

namespace storage::community {

namespace {

using detail::Entry;
using detail::EntryGraph;
using detail::Index;

constexpr int kPageRankIterations = 30;

// The input graph over node positions, with the node ids by position.
struct IndexedGraph {
  // Includes targets that have no edges of their own, so every endpoint gets a position.
  std::vector<std::uint64_t> ids;  // the node list, ascending
  EntryGraph graph;
};

// Positions are ranks in the sorted id list, found by binary search: with sources {3, 7} and an
// edge 3 to 9, ids become {3, 7, 9} and position(9) is 2.
IndexedGraph index_graph(const graph::Adjacency& adjacency) {
  IndexedGraph out;
  const std::vector<std::uint64_t> sources = adjacency.sorted_sources();
  out.ids = sources;
  for (const std::uint64_t source : sources) {
    for (const graph::AdjacentEdge& e : adjacency.edges_of(source)) out.ids.push_back(e.target);
  }
  std::ranges::sort(out.ids);
  out.ids.erase(std::unique(out.ids.begin(), out.ids.end()), out.ids.end());

  const auto position = [&](std::uint64_t id) {
    return static_cast<Index>(std::ranges::lower_bound(out.ids, id) - out.ids.begin());
  };
  out.graph.node_count = out.ids.size();
  for (const std::uint64_t source : sources) {
    const Index s = position(source);
    for (const graph::AdjacentEdge& e : adjacency.edges_of(source)) {
      out.graph.entries.push_back(Entry{s, position(e.target), static_cast<double>(e.weight)});
    }
  }
  detail::sort_entries(out.graph.entries);
  return out;
}

// The graph whose nodes are the communities of one level: a zero-weight self entry for every
// community, so that none drops out, then one entry per input entry between two communities, in
// the input's order.
EntryGraph community_graph(const EntryGraph& input, std::span<const Index> community_of,
                           std::size_t community_count) {
  EntryGraph out;
  out.node_count = community_count;
  for (Index c = 0; c < community_count; ++c) out.entries.push_back(Entry{c, c, 0.0});
  for (const Entry& e : input.entries) {
    const Index cs = community_of[e.source];
    const Index ct = community_of[e.target];
    // Entries inside one community are dropped rather than kept as self entries, so a community's
    // internal weight adds nothing to its degree at the next level.
    if (cs != ct) out.entries.push_back(Entry{cs, ct, e.weight});
  }
  detail::sort_entries(out.entries);
  return out;
}

// The positions of the top list: by score descending (NaN last), ties by position, which is id
// order.
std::vector<Index> top_positions(std::span<const double> rank) {
  std::vector<Index> order(rank.size());
  for (Index i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::sort(order, [&](Index a, Index b) {
    if (detail::score_ranks_before(rank[a], rank[b])) return true;
    if (detail::score_ranks_before(rank[b], rank[a])) return false;
    return a < b;
  });
  // Keeps top_count entries: a tenth of the nodes rounded up, at least one.
  order.resize(detail::top_count(order.size()));
  return order;
}

}  // namespace

CommunityDetector::CommunityDetector(graph::Adjacency graph) : graph_(std::move(graph)) {}

void CommunityDetector::detect(std::uint64_t max_levels, const CommunitySummarizer& summarizer) {
  // At least one level is always built, even for a max_levels of 0.
  max_levels_ = std::max<std::uint64_t>(max_levels, 1);
  const IndexedGraph input = index_graph(graph_);
  const std::size_t n = input.ids.size();

  // Levels over node positions; each community ascending, ordered by smallest member.
  std::vector<std::vector<std::vector<Index>>> levels;
  levels.push_back(detail::louvain_pass(input.graph));
  // The community of every node at the last level.
  std::vector<Index> community_of(n);
  // community_of maps every node position to its community's index in the latest level; each later
  // level rewrites it through merged_into.
  for (Index c = 0; c < levels.back().size(); ++c) {
    for (const Index node : levels.back()[c]) community_of[node] = c;
  }

  for (std::uint64_t level = 1; level < max_levels_; ++level) {
    const std::vector<std::vector<Index>>& prev = levels.back();
    if (prev.size() < 2) break;
    const std::vector<std::vector<Index>> next =
        detail::louvain_pass(community_graph(input.graph, community_of, prev.size()));
    // A pass that does not reduce the number of communities is discarded and no further level is
    // tried.
    if (next.empty() || next.size() >= prev.size()) break;

    // Each new community is the union of the previous communities it merged, sorted: with prev
    // {{0,3},{1},{2}} and next {{0,2},{1}}, expanded becomes {{0,2,3},{1}}.
    std::vector<std::vector<Index>> expanded(next.size());
    std::vector<Index> merged_into(prev.size());
    for (Index c = 0; c < next.size(); ++c) {
      for (const Index p : next[c]) {
        merged_into[p] = c;
        expanded[c].insert(expanded[c].end(), prev[p].begin(), prev[p].end());
      }
      std::ranges::sort(expanded[c]);
    }
    for (Index& c : community_of) c = merged_into[c];
    levels.push_back(std::move(expanded));
  }

  // Ranks are computed once on the input graph, and the top list covers all nodes, not each
  // community separately.
  const std::vector<double> rank = detail::page_rank(input.graph, kPageRankIterations);
  scores_.clear();
  scores_.reserve(n);
  for (Index i = 0; i < n; ++i) scores_.emplace(input.ids[i], rank[i]);
  std::vector<char> is_top(n, 0);
  for (const Index i : top_positions(rank)) is_top[i] = 1;

  levels_.clear();
  summaries_.clear();
  for (std::uint64_t level = 0; level < levels.size(); ++level) {
    CommunityLevel out{{}, level};
    for (std::uint64_t id = 0; id < levels[level].size(); ++id) {
      const std::vector<Index>& members = levels[level][id];
      Community community{{}, id};
      community.members.reserve(members.size());
      std::vector<std::uint64_t> top;
      for (const Index node : members) {
        community.members.push_back(input.ids[node]);
        if (is_top[node]) top.push_back(input.ids[node]);
      }
      // A community without a top-ranked member is represented by its smallest id, since members
      // are ascending and a community is never empty.
      if (top.empty()) top.push_back(community.members.front());
      std::string text = summarizer.summarize(level, id, community.members, top);
      // Summaries are pushed level by level and, within a level, in community index order, which
      // is also the community id.
      summaries_.push_back(CommunitySummary{std::nullopt, std::move(top), std::move(text), level, id});
      out.communities.push_back(std::move(community));
    }
    levels_.push_back(std::move(out));
  }
}

// Sorts by score, then id, so the result does not depend on scores_'s iteration order; since
// positions follow id order, it gives the same ids as top_positions.
std::vector<std::uint64_t> CommunityDetector::top_nodes() const {
  std::vector<std::pair<std::uint64_t, double>> scored(scores_.begin(), scores_.end());
  std::ranges::sort(scored, [](const auto& a, const auto& b) {
    if (detail::score_ranks_before(a.second, b.second)) return true;
    if (detail::score_ranks_before(b.second, a.second)) return false;
    return a.first < b.first;
  });
  scored.resize(detail::top_count(scored.size()));
  std::vector<std::uint64_t> ids;
  ids.reserve(scored.size());
  for (const auto& [id, score] : scored) ids.push_back(id);
  return ids;
}

}  // namespace storage::community
