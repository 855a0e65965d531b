#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "storage/repo/graph_view.h"

namespace query::engine {

// The answers of execution::view_has_retention_key, kept per read view and tenant. A view never
// changes, so its answer for a tenant holds as long as the view lives, while the test itself reads
// every node of the view. The live graph's global queries read the view of the current position,
// which the engine's view cache shares between them: the scan is paid once per position, and a
// commit, which moves the position, brings a new view and so a new scan.
//
// Entries hold their view weakly: a memo never keeps a view alive, and an entry whose view is gone
// is dropped at the next call. At most `capacity` entries are kept; one more drops the oldest.
//
// Thread-safe: one mutex guards the entries and is never held while a view is scanned, so two
// queries missing the same view and tenant at once may both scan it (both find the same answer).
class RetentionKeyMemo {
 public:
  // Default: sixteen (view, tenant) pairs; the view cache holds two views.
  static constexpr std::size_t kDefaultCapacity = 16;

  explicit RetentionKeyMemo(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  RetentionKeyMemo(const RetentionKeyMemo&) = delete;
  RetentionKeyMemo& operator=(const RetentionKeyMemo&) = delete;

  // execution::view_has_retention_key(view, tenant), remembered for the view and the tenant.
  // False without a view (nothing is remembered then).
  [[nodiscard]] bool has_retention_key(const std::shared_ptr<const storage::repo::GraphView>& view,
                                       const std::optional<std::string>& tenant);

  // The number of answers held, for tests.
  [[nodiscard]] std::size_t size() const;

 private:
  struct Entry {
    // Identifies the view while `view` has not expired: no other view can live at that address.
    const storage::repo::GraphView* address;
    std::weak_ptr<const storage::repo::GraphView> view;
    std::optional<std::string> tenant;
    bool has_key;
  };

  // Drops the entries whose view is gone. Requires mu_ held.
  void drop_expired_locked();

  // Immutable after construction.
  const std::size_t capacity_;

  // Guarded by mu_. Oldest first.
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace query::engine
