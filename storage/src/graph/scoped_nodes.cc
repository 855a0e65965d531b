/*
 * Selects the nodes a search may return: those of one tenant when a tenant set is given, and, when
 * a time is given, only those not yet expired at it. It points into the store's sets, and its
 * count is taken at construction.
 */
#include "storage/graph/scoped_nodes.h"

#include "storage/graph/retention_limit.h"

namespace storage::graph {

ScopedNodes::ScopedNodes(const index::hnsw::IdSet* tenant, const RetentionIds& ids, const RetentionLimits& limits,
                         std::optional<std::uint64_t> now)
    : tenant_(tenant), ids_(&ids), limits_(&limits), now_(now), count_(ids.live_count(now)) {}

// An id with no entry in limits has no retention limit and never expires.
bool ScopedNodes::contains(std::uint64_t id) const noexcept {
  if (tenant_ != nullptr && !tenant_->contains(id)) return false;
  if (!now_) return true;
  const auto it = limits_->find(id);
  return it == limits_->end() || !expired_at(it->second, *now_);
}

std::vector<std::uint64_t> ScopedNodes::list() const { return ids_->live_ids(now_); }

}  // namespace storage::graph
