// Deferring: while a rebuild applies its changes, the index keeps only the ids that end with a
// vector, and builds once at the end (or at the first search).
#include "storage/index/hnsw/hnsw_index.h"

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/log/log.h"
#include "index/hnsw/bulk_add.h"
#include "index/hnsw/log_events.h"

namespace storage::index::hnsw {

void HnswIndex::defer_changes() {
  std::unique_lock lock(mu_);
  if (deferred_ || entries_ || len_ != 0) return;
  deferred_.emplace();
}

void HnswIndex::insert_deferred_locked(std::uint64_t id, std::span<const float> vector) {
  // The same steps as a direct insert, on ids alone: removing the last id releases the dimension.
  Deferred& d = *deferred_;
  if (d.dimension == vector.size() && id != kReservedId) {
    // The common case in one lookup: taking the id out and back in leaves the set and, since it
    // is not empty between, the dimension as they are.
    d.ids.insert(id);
    return;
  }
  if (d.ids.erase(id) > 0 && d.ids.empty()) d.dimension.reset();
  if (vector.empty()) return;
  if (id == kReservedId) {
    core::log::warn(kTarget, fmt::format(kReservedIdSkipped, id));
    return;
  }
  if (d.dimension && *d.dimension != vector.size()) {
    core::log::warn(kTarget, fmt::format(kDimensionMismatch, *d.dimension, vector.size(), id));
    return;
  }
  d.dimension = vector.size();
  d.ids.insert(id);
}

void HnswIndex::apply_deferred(const VectorLookup& lookup) {
  std::unique_lock lock(mu_);
  if (build_pending_locked()) {
    build_if_pending_locked();
    return;
  }
  if (!deferred_) return;
  build_deferred_locked(lookup);
}

std::vector<std::uint64_t> HnswIndex::deferred_ids() const {
  std::shared_lock lock(mu_);
  if (!deferred_) return {};
  return {deferred_->ids.begin(), deferred_->ids.end()};
}

std::optional<std::size_t> HnswIndex::deferred_dimension() const {
  std::shared_lock lock(mu_);
  if (!deferred_ || deferred_->ids.empty()) return std::nullopt;
  return deferred_->dimension;
}

void HnswIndex::apply_deferred_when_searched(VectorLookup lookup) {
  std::unique_lock lock(mu_);
  if (!deferred_ || deferred_->lookup) return;
  deferred_->lookup = std::move(lookup);
}

void HnswIndex::build_deferred_locked(const VectorLookup& lookup) {
  Deferred d = std::move(*deferred_);
  deferred_.reset();
  std::vector<std::pair<std::uint64_t, std::span<const float>>> items;
  items.reserve(d.ids.size());
  for (std::uint64_t id : d.ids) items.emplace_back(id, lookup(id));
  insert_many_locked(items, kNeverStop);
}

void HnswIndex::build_if_pending_locked() {
  if (!build_pending_locked()) return;
  const VectorLookup lookup = std::move(deferred_->lookup);
  build_deferred_locked(lookup);
}

void HnswIndex::build_before_read(std::shared_lock<std::shared_mutex>& lock) const {
  if (!build_pending_locked()) return;
  // The first search builds, under the exclusive lock; a search that waited for it finds it
  // done. The index is never created const (its owner holds it by pointer), and the build
  // changes how the index holds its vectors, not what it answers.
  lock.unlock();
  {
    std::unique_lock build(mu_);
    const_cast<HnswIndex*>(this)->build_if_pending_locked();
  }
  lock.lock();
}

}  // namespace storage::index::hnsw
