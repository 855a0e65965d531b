#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <ext/pb_ds/assoc_container.hpp>
#include <ext/pb_ds/tree_policy.hpp>

#include "core/model/node_id_set.h"

namespace storage::graph {

// The node ids of one part of the graph (all of it, or one tenant's nodes), each with its retention
// limit (retention_limit), kept so that the ids live at a given second are counted in logarithmic
// time and listed in time linear in their number, however many of them have expired: the ids
// without a limit in a hash set, the others in a tree ordered by (limit, id) whose nodes count the
// entries below them.
//
// Plain value: not thread-safe; its owner guards it. Copies are deep; moves allocate nothing (the
// tree, which allocates its root even when empty, is made by the first insert of a limited id).
class RetentionIds {
 public:
  RetentionIds() = default;
  RetentionIds(const RetentionIds& other);
  RetentionIds& operator=(const RetentionIds& other);
  RetentionIds(RetentionIds&& other) noexcept;
  RetentionIds& operator=(RetentionIds&& other) noexcept;
  ~RetentionIds() = default;

  // Adds `id` with `limit` (nullopt: none). Nothing when the pair is present. An id is added with
  // one limit at a time: its owner erases it before adding it again.
  void insert(std::uint64_t id, std::optional<std::uint64_t> limit);
  // Removes `id`, added with `limit`. Nothing when the pair is absent.
  void erase(std::uint64_t id, std::optional<std::uint64_t> limit);

  // The number of ids.
  [[nodiscard]] std::size_t size() const noexcept { return lasting_.size() + (limited_ ? limited_->size() : 0); }
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }
  // Whether some id has expired at `now` (expired_at). Constant time.
  [[nodiscard]] bool any_expired(std::uint64_t now) const;
  // The number of ids live at `now`; of all ids when nullopt.
  [[nodiscard]] std::size_t live_count(std::optional<std::uint64_t> now) const;
  // The ids live at `now`, of all ids when nullopt, each once, in no particular order.
  [[nodiscard]] std::vector<std::uint64_t> live_ids(std::optional<std::uint64_t> now) const;

  // An estimate of the heap bytes of the set and the tree.
  [[nodiscard]] std::size_t memory_bytes() const noexcept;

 private:
  // (limit, id), with order statistics: order_of_key counts the entries below a key.
  using Limited = __gnu_pbds::tree<std::pair<std::uint64_t, std::uint64_t>, __gnu_pbds::null_type, std::less<>,
                                   __gnu_pbds::rb_tree_tag, __gnu_pbds::tree_order_statistics_node_update>;

  // The number of limited ids expired at `now`.
  [[nodiscard]] std::size_t expired_count(std::uint64_t now) const;

  core::model::NodeIdSet lasting_;
  std::unique_ptr<Limited> limited_;  // null until a limited id is inserted
};

}  // namespace storage::graph
