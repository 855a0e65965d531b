#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "storage/graph/retention_ids.h"
#include "storage/index/hnsw/vector_index.h"

namespace storage::graph {

// Which nodes a scoped vector search may answer with.
struct SearchScope {
  // Only the nodes of this tenant (their kTenantProperty); every tenant's and none's when absent.
  // Borrowed for the search.
  std::optional<std::string_view> tenant;
  // Only the nodes live at this Unix second (expired_at is false for their retention_limit); every
  // node when absent.
  std::optional<std::uint64_t> live_at;
};

// The retention limit of every node that has one, by node id.
using RetentionLimits = std::unordered_map<std::uint64_t, std::uint64_t>;

// The nodes of one SearchScope in one graph, as the selection of a vector index search
// (VectorIndex::search_among): a node is selected when it is in the tenant's id set (when there is
// one) and has not expired at the second (when there is one). The test of one id takes two hash
// lookups, the count is taken when the selection is made (logarithmic time), and the list costs
// what the selected ids number, however many nodes have expired.
//
// Built by GraphStore::scoped_nodes. Borrows the store's id sets: valid until the store's next
// change, and read-only, so searches on several threads may share it.
class ScopedNodes final : public index::hnsw::IdSelection {
 public:
  // `tenant`: the tenant's ids, null for no tenant test; `ids`: the scope's ids by retention limit
  // (the tenant's, or the whole graph's); `limits`: the limits of the graph's nodes; `now`: the
  // second, nullopt for no retention test.
  ScopedNodes(const index::hnsw::IdSet* tenant, const RetentionIds& ids, const RetentionLimits& limits,
              std::optional<std::uint64_t> now);

  std::size_t size() const override { return count_; }
  bool contains(std::uint64_t id) const noexcept override;
  std::vector<std::uint64_t> list() const override;

  // Whether every node of the graph is selected: neither a tenant test nor a retention test.
  bool selects_all() const noexcept { return tenant_ == nullptr && !now_; }

 private:
  const index::hnsw::IdSet* tenant_;
  const RetentionIds* ids_;
  const RetentionLimits* limits_;
  std::optional<std::uint64_t> now_;
  std::size_t count_;
};

}  // namespace storage::graph
