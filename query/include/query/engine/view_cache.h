#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "storage/repo/graph_view.h"
#include "storage/repo/repository_error.h"

namespace query::engine {

// Read views of immutable log positions, kept for the queries that pin the same position again.
// A view at a durable position never changes, so a view built once may be shared by every later
// query that names the same snapshot id; building one replays the log, which costs far more than
// the query that reads it.
//
// Holds at most `capacity` views; inserting one more drops the least recently used. A view that a
// query still holds outlives its eviction (shared ownership). Keys are snapshot ids exactly as
// written, because a view keeps the id it was asked for.
//
// Thread-safe: one mutex guards the map and is never held while a view is built, so two queries
// missing the same id at once may both build it (the later insert replaces the earlier).
class ViewCache {
 public:
  using View = std::shared_ptr<const storage::repo::GraphView>;
  using Builder = std::function<std::expected<storage::repo::GraphView, storage::repo::RepositoryError>()>;

  // Default: two views (a view holds a copy of the whole graph).
  static constexpr std::size_t kDefaultCapacity = 2;

  // A cache keeping at most `capacity` views; 0 keeps none (every call builds).
  explicit ViewCache(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  ViewCache(const ViewCache&) = delete;
  ViewCache& operator=(const ViewCache&) = delete;

  // The cached view of `snapshot_id`, marked as most recently used; otherwise `build()`'s view,
  // cached when it succeeds. A build error is returned as it is and nothing is cached.
  [[nodiscard]] std::expected<View, storage::repo::RepositoryError> get_or_build(std::string_view snapshot_id,
                                                                                const Builder& build);

  // The number of views held.
  std::size_t size() const;

 private:
  struct Entry {
    View view;
    std::list<std::string>::iterator recency;
  };

  // Immutable after construction.
  const std::size_t capacity_;

  // Guarded by mu_. `recency_` holds every key, most recently used first.
  mutable std::mutex mu_;
  std::list<std::string> recency_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace query::engine
