#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model/graph_records.h"
#include "query/engine/community_provider.h"
#include "storage/community/community_summary.h"
#include "storage/graph/adjacency.h"
#include "storage/repo/graph_view.h"
#include "storage/repo/repository_error.h"

// Community summaries of a pinned read view: which nodes take part (by tenant, and for the
// communities resource by retention), the weighted graph the detection runs on, the labels of the
// communities, and the per-position cache that global search reads through.
namespace runtime::community {

using storage::community::CommunitySummary;

// The longest label of a node, in characters (Unicode scalar values).
inline constexpr std::size_t kLabelChars = 240;
// The most member labels a community's text lists.
inline constexpr std::size_t kLabelsPerCommunity = 16;
// The most levels of detection.
inline constexpr std::uint64_t kMaxLevels = 3;

// True when `tenant` is absent, else only when the node's "tenant" property is exactly `tenant`.
bool tenant_matches(const std::optional<std::string>& tenant, const core::model::Node& node);

// True when the node's "tenant" property is exactly `tenant` and its "retention_until_unix" is
// missing, is not an unsigned decimal number (optional "+", digits only, within 64 bits), or is
// greater than `now` (UNIX seconds).
bool tenant_live(std::string_view tenant, std::uint64_t now, const core::model::Node& node);

// Appends the edge (relation, target, weight) to the source's list, creating the list on first use.
void add_adjacency(storage::graph::Adjacency& adjacency, std::uint64_t source, std::uint64_t target,
                   std::string_view relation, float weight);

// The first kLabelChars characters of `text` (all of it when shorter); bytes that are not valid
// UTF-8 count one character each.
std::string node_label(std::string_view text);

// Labels communities with their members' texts: "L<level>-C<id>: <n> nodes; " followed by the
// labels of the first 16 members joined with " | " (a member without a label is skipped and not
// replaced). Labels go in unescaped. Immutable; any number of threads may call summarize.
class NodeLabelSummarizer final : public storage::community::CommunitySummarizer {
 public:
  // Labels by node id, ascending, one per id.
  using Labels = std::vector<std::pair<std::uint64_t, std::string>>;

  // `labels` in any order; of two labels of one id, the first is kept.
  explicit NodeLabelSummarizer(Labels labels);

  std::string summarize(std::uint64_t level, std::uint64_t community_id, std::span<const std::uint64_t> members,
                        std::span<const std::uint64_t> top_nodes) const override;

  // The label of `id`, or nullptr.
  const std::string* find(std::uint64_t id) const noexcept;
  const Labels& labels() const noexcept { return labels_; }

 private:
  Labels labels_;
};

// Detection over the nodes of `view` for which `keep` holds: labels of those nodes, the adjacency
// of their edges to each other (sources ascending, each source's edges in stored order), then at
// most 3 levels labelled by a NodeLabelSummarizer. The summaries in the detection's order, without
// a range. Pure; `view` is borrowed for the call.
std::vector<CommunitySummary> detect_communities(const storage::repo::GraphView& view,
                                                const std::function<bool(const core::model::Node&)>& keep);

// The communities of the nodes of `tenant` that are live at the current wall-clock time (UNIX
// seconds, 0 before the epoch), computed afresh, with no range. Never fails.
std::vector<CommunitySummary> compute_communities(const storage::repo::GraphView& view, std::string_view tenant);
// The same at `now`.
std::vector<CommunitySummary> compute_communities_at(const storage::repo::GraphView& view, std::string_view tenant,
                                                     std::uint64_t now);

// What the provider caches under: the view's position, then the tenant (absent first, then texts
// in byte order).
struct CommunityCacheKey {
  std::uint64_t position = 0;
  std::optional<std::string> tenant;

  friend auto operator<=>(const CommunityCacheKey&, const CommunityCacheKey&) = default;
  friend bool operator==(const CommunityCacheKey&, const CommunityCacheKey&) = default;
};

// The runtime's source of community summaries for global search: per (view position, tenant) the
// communities of the tenant's nodes (every node without a tenant; no retention filter), each
// stamped with the range (P, P) of the position P it was computed at, cached in at most 32 entries
// that never expire by time; a 33rd key evicts the lowest key first.
//
// Thread-safe: one mutex, held for the whole of a call (a miss is computed under it), serves the
// calls one after the other, so each key is computed once while it stays cached.
class RuntimeCommunityProvider final : public query::engine::CommunityProvider {
 public:
  static constexpr std::size_t kMaxEntries = 32;

  RuntimeCommunityProvider() = default;
  RuntimeCommunityProvider(const RuntimeCommunityProvider&) = delete;
  RuntimeCommunityProvider& operator=(const RuntimeCommunityProvider&) = delete;

  // The communities of `view` for `tenant`, from the cache or computed and stored. Error:
  // InvalidSnapshotId with a copy of the view's id when it is not "wal-lsn-" and a decimal position
  // (the cache is then not touched).
  [[nodiscard]] std::expected<std::vector<CommunitySummary>, storage::repo::RepositoryError> communities(
      std::shared_ptr<const storage::repo::GraphView> view, const std::optional<std::string>& tenant) override;

  // For diagnostics and tests: the cached keys in order, and how many detections ran.
  [[nodiscard]] std::vector<CommunityCacheKey> cached_keys() const;
  [[nodiscard]] std::uint64_t detections() const;

 private:
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::map<CommunityCacheKey, std::vector<CommunitySummary>> cache_;
  std::uint64_t detections_ = 0;
};

}  // namespace runtime::community
