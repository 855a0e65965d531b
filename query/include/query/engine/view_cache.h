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
// Holds views up to a byte budget, each counted by GraphView::memory_bytes (a view taken from the
// live graph by what it adds to it); inserting one drops the least recently used until the new
// one fits. A view larger than the whole budget is returned without being kept. A view that a
// query still holds outlives its eviction (shared ownership). Keys are snapshot ids exactly as
// written, because a view keeps the id it was asked for.
//
// Thread-safe: one mutex guards the map and is never held while a view is built, so two queries
// missing the same id at once may both build it (the later insert replaces the earlier).
class ViewCache {
 public:
  using View = std::shared_ptr<const storage::repo::GraphView>;
  using Builder = std::function<std::expected<storage::repo::GraphView, storage::repo::RepositoryError>()>;

  // The bytes of views the cache keeps. Measured on 100,000 chunk nodes of 768-float embeddings,
  // 1,000 bytes of text and 12 properties each (storage_bench BM_ViewUnsearched): a view rebuilt
  // from the log counts 522 MB, one taken from the live graph 214 MB. So the budget keeps two
  // views of such a store rebuilt from the log, as the earlier limit of two views did (without
  // the vector indexes those built, over 300 MB more each), or one beside two live ones.
  // Default: 1 GiB.
  static constexpr std::size_t kDefaultBudgetBytes = std::size_t{1} << 30;

  // A cache keeping views of at most `budget_bytes` together; 0 keeps none (every call builds).
  explicit ViewCache(std::size_t budget_bytes = kDefaultBudgetBytes) : budget_bytes_(budget_bytes) {}

  ViewCache(const ViewCache&) = delete;
  ViewCache& operator=(const ViewCache&) = delete;

  // The cached view of `snapshot_id`, marked as most recently used; otherwise `build()`'s view,
  // cached when it succeeds. A build error is returned as it is and nothing is cached.
  [[nodiscard]] std::expected<View, storage::repo::RepositoryError> get_or_build(std::string_view snapshot_id,
                                                                                const Builder& build);

  // The cached view of `snapshot_id`, marked as most recently used, or null when none is held.
  View find(std::string_view snapshot_id);

  // The number of views held.
  std::size_t size() const;
  // The bytes of the views held (the sum of their GraphView::memory_bytes).
  std::size_t bytes() const;

 private:
  struct Entry {
    View view;
    std::list<std::string>::iterator recency;
  };

  // Drops the entry of `key`; under mu_.
  void erase_locked(const std::string& key);

  // Immutable after construction.
  const std::size_t budget_bytes_;

  // Guarded by mu_. `recency_` holds every key, most recently used first.
  mutable std::mutex mu_;
  std::list<std::string> recency_;
  std::unordered_map<std::string, Entry> entries_;
  // Invariant: the sum of the held views' memory_bytes, at most budget_bytes_.
  std::size_t bytes_ = 0;
};

}  // namespace query::engine
