#include "query/engine/view_cache.h"

#include <utility>

namespace query::engine {

std::expected<ViewCache::View, storage::repo::RepositoryError> ViewCache::get_or_build(std::string_view snapshot_id,
                                                                                       const Builder& build) {
  {
    std::lock_guard lock(mu_);
    if (const auto it = entries_.find(std::string(snapshot_id)); it != entries_.end()) {
      recency_.splice(recency_.begin(), recency_, it->second.recency);
      return it->second.view;
    }
  }
  auto built = build();
  if (!built) return std::unexpected(std::move(built.error()));
  View view = std::make_shared<const storage::repo::GraphView>(std::move(*built));
  if (capacity_ == 0) return view;

  std::lock_guard lock(mu_);
  std::string key(snapshot_id);
  if (const auto it = entries_.find(key); it != entries_.end()) {
    it->second.view = view;
    recency_.splice(recency_.begin(), recency_, it->second.recency);
    return view;
  }
  while (entries_.size() >= capacity_) {
    entries_.erase(recency_.back());
    recency_.pop_back();
  }
  recency_.push_front(key);
  entries_.emplace(std::move(key), Entry{view, recency_.begin()});
  return view;
}

std::size_t ViewCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace query::engine
