/*
 * Builds community summaries of a graph view. A predicate picks nodes: by tenant alone, or by
 * tenant and retention. Their labels are cut to length and kept sorted in a NodeLabelSummarizer.
 * Edges between kept nodes form an adjacency, and a CommunityDetector runs up to kMaxLevels levels
 * over it, naming each community through the summarizer. RuntimeCommunityProvider uses only the
 * tenant filter; it caches each result by view position and tenant under one mutex and stamps
 * every summary with that position.
 */
#include "runtime/community/community_provider.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/text/decimal.h"
#include "core/text/utf8.h"
#include "storage/community/community_detector.h"
#include "storage/snapshot/snapshot_id.h"

namespace runtime::community {

namespace {

constexpr std::string_view kTenantKey = "tenant";
constexpr std::string_view kRetentionKey = "retention_until_unix";

std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before the epoch gives a negative count; it is clamped to 0 so that the unsigned
  // cast cannot wrap.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace

bool tenant_matches(const std::optional<std::string>& tenant, const core::model::Node& node) {
  // An absent tenant keeps every node, including nodes that have no tenant property.
  if (!tenant) return true;
  const auto it = node.properties.find(kTenantKey);
  return it != node.properties.end() && it->second == *tenant;
}

bool tenant_live(std::string_view tenant, std::uint64_t now, const core::model::Node& node) {
  const auto t = node.properties.find(kTenantKey);
  if (t == node.properties.end() || t->second != tenant) return false;
  const auto r = node.properties.find(kRetentionKey);
  // A node without a retention property never expires.
  if (r == node.properties.end()) return true;
  // Expiry is strict: with a retention of 100, the node is live at now 99 and dropped at now 100.
  const std::optional<std::uint64_t> until = core::text::parse_unsigned_decimal(r->second);
  // An unreadable retention is no retention: the node is kept.
  return !until || *until > now;
}

void add_adjacency(storage::graph::Adjacency& adjacency, std::uint64_t source, std::uint64_t target,
                   std::string_view relation, float weight) {
  // A view's list holds one entry per (target, relation), so the upsert appends.
  adjacency.upsert(source, target, relation, weight);
}

std::string node_label(std::string_view text) {
  return std::string(text.substr(0, core::text::advance_chars(text, 0, kLabelChars)));
}

NodeLabelSummarizer::NodeLabelSummarizer(Labels labels) : labels_(std::move(labels)) {
  // A stable sort keeps equal ids in input order, so unique keeps the first label given for each
  // id. find's lower_bound relies on this ascending order.
  std::ranges::stable_sort(labels_, {}, &Labels::value_type::first);
  const auto [first, last] = std::ranges::unique(labels_, {}, &Labels::value_type::first);
  labels_.erase(first, last);
}

const std::string* NodeLabelSummarizer::find(std::uint64_t id) const noexcept {
  const auto it = std::ranges::lower_bound(labels_, id, {}, &Labels::value_type::first);
  return it != labels_.end() && it->first == id ? &it->second : nullptr;
}

std::string NodeLabelSummarizer::summarize(std::uint64_t level, std::uint64_t community_id,
                                           std::span<const std::uint64_t> members,
                                           std::span<const std::uint64_t>) const {
  // For example, level 0, community 3 with 5 members gives "L0-C3: 5 nodes; ". The count covers
  // all members, even though at most 16 labels follow.
  std::string out = "L" + std::to_string(level) + "-C" + std::to_string(community_id) + ": " +
                    std::to_string(members.size()) + " nodes; ";
  bool first = true;
  // The limit counts member positions, not labels written: an unlabelled member still uses one of
  // the 16 slots.
  for (std::size_t i = 0; i < members.size() && i < kLabelsPerCommunity; ++i) {
    const std::string* label = find(members[i]);
    if (label == nullptr) continue;
    // The separator goes only between labels actually written, so a skipped member leaves no empty
    // entry.
    if (!first) out += " | ";
    out += *label;
    first = false;
  }
  return out;
}

std::vector<CommunitySummary> detect_communities(const storage::repo::GraphView& view,
                                                const std::function<bool(const core::model::Node&)>& keep) {
  NodeLabelSummarizer::Labels kept;
  for (const auto& [id, node] : view.nodes()) {
    if (keep(node)) kept.emplace_back(id, node_label(node.text));
  }
  NodeLabelSummarizer summarizer(std::move(kept));
  storage::graph::Adjacency adjacency;
  // Going through labels() gives each kept source once, in ascending order. The find on the target
  // drops any edge that leads to a node that failed keep.
  for (const auto& [id, label] : summarizer.labels()) {
    for (const storage::graph::AdjacentEdge& edge : view.store().edges_of(id)) {
      if (summarizer.find(edge.target) != nullptr) add_adjacency(adjacency, id, edge.target, edge.relation, edge.weight);
    }
  }
  storage::community::CommunityDetector detector(std::move(adjacency));
  detector.detect(kMaxLevels, summarizer);
  return detector.summaries();
}

std::vector<CommunitySummary> compute_communities(const storage::repo::GraphView& view, std::string_view tenant) {
  return compute_communities_at(view, tenant, unix_now());
}

std::vector<CommunitySummary> compute_communities_at(const storage::repo::GraphView& view, std::string_view tenant,
                                                     std::uint64_t now) {
  return detect_communities(view, [&](const core::model::Node& node) { return tenant_live(tenant, now, node); });
}

std::expected<std::vector<CommunitySummary>, storage::repo::RepositoryError> RuntimeCommunityProvider::communities(
    std::shared_ptr<const storage::repo::GraphView> view, const std::optional<std::string>& tenant) {
  // An unparsable id returns before the lock is taken, so the cache is not touched.
  const std::optional<std::uint64_t> position = storage::snapshot::parse_snapshot_id(view->snapshot_id());
  if (!position) {
    return std::unexpected(
        storage::repo::RepositoryError::of(storage::repo::RepositoryErrc::InvalidSnapshotId, view->snapshot_id()));
  }
  CommunityCacheKey key{*position, tenant};

  // The lock stays held through detection, so a miss on one key is computed once; calls for other
  // keys wait meanwhile.
  std::lock_guard lock(mu_);
  // A hit returns a copy of the cached vector.
  if (const auto it = cache_.find(key); it != cache_.end()) return it->second;

  std::vector<CommunitySummary> summaries =
      detect_communities(*view, [&](const core::model::Node& node) { return tenant_matches(tenant, node); });
  ++detections_;
  // The stamp is applied before storing, so both the cached copy and the returned copy carry the
  // range (P, P).
  for (CommunitySummary& s : summaries) s.lsn_range = std::pair{*position, *position};
  // The map is ordered by key, so begin() is the lowest position, with the absent tenant first.
  // Erasing before the insert keeps at most 32 entries; a hit never reaches this point, so the key
  // is always new here.
  if (cache_.size() >= kMaxEntries) cache_.erase(cache_.begin());
  cache_.emplace(std::move(key), summaries);
  return summaries;
}

std::vector<CommunityCacheKey> RuntimeCommunityProvider::cached_keys() const {
  std::lock_guard lock(mu_);
  std::vector<CommunityCacheKey> keys;
  keys.reserve(cache_.size());
  // Keys come out in the map's key order.
  for (const auto& [key, summaries] : cache_) keys.push_back(key);
  return keys;
}

std::uint64_t RuntimeCommunityProvider::detections() const {
  std::lock_guard lock(mu_);
  return detections_;
}

}  // namespace runtime::community
