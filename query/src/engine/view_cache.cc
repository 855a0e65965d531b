/*
 * Keeps built graph views per snapshot id in a least-recently-used cache bounded by memory bytes.
 * recency_ lists ids from most to least recently used, and each map entry holds its own position
 * in that list. Building happens outside the lock, so two callers may build the same snapshot at
 * once; the later insert replaces the earlier.
 */
#include "query/engine/view_cache.h"

#include <utility>

namespace query::engine {

std::expected<ViewCache::View, storage::repo::RepositoryError> ViewCache::get_or_build(std::string_view snapshot_id,
                                                                                       const Builder& build) {
  {
    std::lock_guard lock(mu_);
    if (const auto it = entries_.find(std::string(snapshot_id)); it != entries_.end()) {
      // splice moves the id to the front without invalidating the iterator stored in the entry.
      recency_.splice(recency_.begin(), recency_, it->second.recency);
      return it->second.view;
    }
  }
  auto built = build();
  if (!built) return std::unexpected(std::move(built.error()));
  View view = std::make_shared<const storage::repo::GraphView>(std::move(*built));
  const std::size_t bytes = view->memory_bytes();
  // A view larger than the whole budget is returned but never cached.
  if (bytes > budget_bytes_) return view;

  std::lock_guard lock(mu_);
  std::string key(snapshot_id);
  // Another thread may have cached this snapshot while it was being built; that copy is replaced.
  if (entries_.contains(key)) erase_locked(key);
  while (bytes_ + bytes > budget_bytes_) erase_locked(std::string(recency_.back()));
  recency_.push_front(key);
  entries_.emplace(std::move(key), Entry{view, recency_.begin()});
  bytes_ += bytes;
  return view;
}

ViewCache::View ViewCache::find(std::string_view snapshot_id) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(std::string(snapshot_id));
  if (it == entries_.end()) return nullptr;
  recency_.splice(recency_.begin(), recency_, it->second.recency);
  return it->second.view;
}

// Callers pass only keys that are present. The bytes subtracted come from the same memory_bytes
// call that was added at insert.
void ViewCache::erase_locked(const std::string& key) {
  const auto it = entries_.find(key);
  bytes_ -= it->second.view->memory_bytes();
  recency_.erase(it->second.recency);
  entries_.erase(it);
}

std::size_t ViewCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::size_t ViewCache::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace query::engine
