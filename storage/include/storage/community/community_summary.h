#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace storage::community {

// One detected community as global search consumes it. A plain value.
struct CommunitySummary {
  // The log positions (first, last) the summary is valid for. Detection always leaves it absent;
  // what an absent range means is the consumers' decision.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> lsn_range;
  // The community's most central members, ascending.
  std::vector<std::uint64_t> top_nodes;
  // The summarizer's label for the community.
  std::string text;
  // The community's level, counting from 0 (the finest).
  std::uint64_t level = 0;
  // The community's id within its level.
  std::uint64_t id = 0;

  friend bool operator==(const CommunitySummary&, const CommunitySummary&) = default;
};

// Writes the text label of one community. Detection calls it exactly once per community, on the
// calling thread, level by level and within a level by community id, and keeps the returned text
// unchanged. Borrowed by CommunityDetector::detect for the call.
class CommunitySummarizer {
 public:
  virtual ~CommunitySummarizer() = default;

  // `members` and `top_nodes` are ascending node ids, borrowed for the call; `top_nodes` is a
  // non-empty subset of `members`.
  virtual std::string summarize(std::uint64_t level, std::uint64_t community_id,
                                std::span<const std::uint64_t> members,
                                std::span<const std::uint64_t> top_nodes) const = 0;
};

}  // namespace storage::community
