/*
 * Memoizes, for each pair of graph view and tenant, whether the view has a retention key. An entry
 * is matched by the view's address and holds a weak reference to detect views that have died. The
 * cache is bounded and evicts the oldest entry first.
 */
#include "query/engine/retention_key_memo.h"

#include <algorithm>
#include <utility>

#include "query/engine/execution/global_summaries.h"

namespace query::engine {

bool RetentionKeyMemo::has_retention_key(const std::shared_ptr<const storage::repo::GraphView>& view,
                                         const std::optional<std::string>& tenant) {
  if (view == nullptr) return false;
  // Comparing addresses works because expired entries are dropped first: an address can only be
  // reused after its view died, and dropping removes that dead entry.
  const auto same = [&](const Entry& e) { return e.address == view.get() && e.tenant == tenant; };
  {
    std::lock_guard lock(mu_);
    drop_expired_locked();
    if (const auto it = std::ranges::find_if(entries_, same); it != entries_.end()) return it->has_key;
  }
  // Computed outside the lock so a slow scan does not block other callers. If two threads race,
  // the second finds the first's entry below and does not add a duplicate.
  const bool has_key = execution::view_has_retention_key(view.get(), tenant);
  if (capacity_ == 0) return has_key;

  std::lock_guard lock(mu_);
  drop_expired_locked();
  if (std::ranges::any_of(entries_, same)) return has_key;
  // When full, the front entry, i.e. the oldest insertion, is evicted.
  if (entries_.size() >= capacity_) entries_.erase(entries_.begin());
  entries_.push_back(Entry{view.get(), view, tenant, has_key});
  return has_key;
}

std::size_t RetentionKeyMemo::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void RetentionKeyMemo::drop_expired_locked() {
  std::erase_if(entries_, [](const Entry& e) { return e.view.expired(); });
}

}  // namespace query::engine
