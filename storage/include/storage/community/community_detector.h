#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "storage/community/community_summary.h"
#include "storage/graph/adjacency.h"

namespace storage::community {

// One community of a level: its member node ids, ascending and never empty, and its id, which is
// its position in the level's list.
struct Community {
  std::vector<std::uint64_t> members;
  std::uint64_t id = 0;

  friend bool operator==(const Community&, const Community&) = default;
};

// One level of the partition, counting from 0 (the finest). Its communities are ordered by id and
// together hold every node of the graph exactly once.
struct CommunityLevel {
  std::vector<Community> communities;
  std::uint64_t level = 0;

  friend bool operator==(const CommunityLevel&, const CommunityLevel&) = default;
};

// Partitions the nodes of a graph into communities at up to `max_levels` levels of coarseness
// (Louvain local moving, then the communities of one level merged into those of the next), scores
// every node with PageRank and writes one summary per community.
//
// The graph's entries are directed, weighted edges; relation names are ignored. Its node list is
// every source with a list (also an empty one) and every target, ascending; that order, and
// sorting wherever an order matters, make the result a function of the graph alone: the same
// graph gives the same levels, scores and summaries on every run, however its hash maps iterate.
//
// Pure computation: takes no lock, does no input or output and cannot fail. Not thread-safe; one
// thread creates it, detects and reads the results. Owns its graph, which detection never changes.
class CommunityDetector {
 public:
  // Levels used when detect has not been called.
  static constexpr std::uint64_t kDefaultMaxLevels = 3;

  // Takes the graph. Levels, summaries and scores start empty.
  explicit CommunityDetector(graph::Adjacency graph);

  // Recomputes everything from the graph and replaces the levels, the scores and the summaries:
  // - max_levels() becomes max(max_levels, 1);
  // - level 0 is one Louvain pass over the graph; each further level, while fewer than
  //   max_levels() exist and the last has at least 2 communities, is a pass over the graph of the
  //   last level's communities, kept only when it has strictly fewer communities;
  // - scores() are 30 PageRank iterations (damping 0.85) over the directed graph;
  // - summaries() are one per community, level by level and within a level by id, each with the
  //   members that are among the top tenth of all nodes by score (or else the community's
  //   smallest member) as top nodes and `summarizer`'s text. `summarizer` is borrowed for the call.
  // An empty graph gives one level 0 without communities, no scores and no summaries.
  void detect(std::uint64_t max_levels, const CommunitySummarizer& summarizer);

  // The most central nodes of the last detection: ceil(0.1 × N) of the N scored nodes (at least 1,
  // none when N is 0), by score descending, equal scores by id ascending; NaN scores rank after
  // every number.
  std::vector<std::uint64_t> top_nodes() const;

  // Level 0 first. Empty before the first detection.
  const std::vector<CommunityLevel>& levels() const noexcept { return levels_; }
  // Ordered by level, then community id.
  const std::vector<CommunitySummary>& summaries() const noexcept { return summaries_; }
  // PageRank score by node id, for every node of the graph.
  const std::unordered_map<std::uint64_t, double>& scores() const noexcept { return scores_; }
  std::uint64_t max_levels() const noexcept { return max_levels_; }
  const graph::Adjacency& graph() const noexcept { return graph_; }

 private:
  std::vector<CommunityLevel> levels_;
  std::vector<CommunitySummary> summaries_;
  graph::Adjacency graph_;
  std::unordered_map<std::uint64_t, double> scores_;
  std::uint64_t max_levels_ = kDefaultMaxLevels;
};

}  // namespace storage::community
