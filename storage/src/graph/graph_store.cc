/*
 * Holds the graph's lookup structures apart from the nodes themselves: adjacency lists, names,
 * per-tenant id sets, retention-limit sets and a vector index. note_node keeps the tenant and
 * retention structures in step with each node put or delete. Scoped searches use those structures
 * to restrict the vector index to one tenant and to nodes not yet expired. Changes to the vector
 * index can be held, with ids queued and then inserted in one batch on release, or deferred inside
 * the index. Each change passed to the index first increments a shared counter.
 */
#include "storage/graph/graph_store.h"

#include <unordered_set>
#include <utility>

#include "graph/memory_estimate.h"
#include "storage/graph/retention_limit.h"
#include "storage/graph/session_merge.h"
#include "storage/index/hnsw/hnsw_index.h"

namespace storage::graph {

GraphStore::GraphStore(const repo::IndexMemoryOptions& index_options)
    : GraphStore(index_options, std::make_unique<index::hnsw::HnswIndex>()) {}

GraphStore::GraphStore(const repo::IndexMemoryOptions& index_options,
                       std::unique_ptr<index::hnsw::VectorIndex> index)
    : index_options_(index_options),
      memory_(repo::normalize_index_memory(index_options)),
      index_(std::move(index)),
      index_changes_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

void GraphStore::count_index_change() noexcept { index_changes_->fetch_add(1, std::memory_order_seq_cst); }

// While held, only the id is queued. Its vector is fetched through the lookup at release, so the
// index receives whatever vector the node has at that point.
void GraphStore::index_insert(std::uint64_t id, std::span<const float> vector) {
  if (held_) {
    held_->push_back(id);
    return;
  }
  count_index_change();
  index_->insert(id, vector);
}

// The copy gets a fresh default index from the one-argument constructor and its own change
// counter. No held queue is carried over.
GraphStore GraphStore::copy_without_index() const {
  GraphStore copy(index_options_);
  copy.adjacency_ = adjacency_;
  copy.names_ = names_;
  copy.tenants_ = tenants_;
  copy.by_limit_ = by_limit_;
  copy.limits_ = limits_;
  return copy;
}

void GraphStore::replace_index(std::unique_ptr<index::hnsw::VectorIndex> index) {
  count_index_change();
  index_ = std::move(index);
}

void GraphStore::hold_index_changes() {
  if (!held_) held_.emplace();
}

// An id queued several times, for example a put followed by a delete, is inserted once, in the
// order of its first occurrence. A queued removal therefore reaches the index as an insert of
// whatever the lookup returns for that id. Holding ends before the batch is sent.
void GraphStore::release_index_changes(const index::hnsw::VectorLookup& lookup) {
  if (!held_) return;
  std::vector<std::uint64_t> ids = std::move(*held_);
  held_.reset();
  std::vector<std::pair<std::uint64_t, std::span<const float>>> items;
  items.reserve(ids.size());
  std::unordered_set<std::uint64_t> seen;
  for (const std::uint64_t id : ids) {
    if (seen.insert(id).second) items.emplace_back(id, lookup(id));
  }
  count_index_change();
  index_->insert_many(items);
}

void GraphStore::defer_index_changes() { index_->defer_changes(); }

void GraphStore::apply_deferred_index(const index::hnsw::VectorLookup& lookup) {
  count_index_change();
  index_->apply_deferred(lookup);
}

void GraphStore::apply_deferred_index_when_searched(index::hnsw::VectorLookup lookup) {
  index_->apply_deferred_when_searched(std::move(lookup));
}

// While held, a removal is queued like an insert. Adjacency and names are updated immediately in
// either case.
void GraphStore::remove_node(std::uint64_t id) {
  if (held_) {
    held_->push_back(id);
  } else {
    count_index_change();
    index_->remove(id);  // false only means no vector was held
  }
  adjacency_.remove_node(id);
  // Drops every name mapped to this id, scanning all names.
  std::erase_if(names_, [id](const auto& entry) { return entry.second == id; });
}

// A null before means the node is new, and a null after means it is deleted. Otherwise the id is
// removed from the buckets of its old tenant and limit and added to those of its new ones.
// Example: tenant a with limit 5 becoming tenant a with no limit leaves by_limit_'s limited part
// and limits_, leaves tenant a's sets (dropping the tenant if now empty), then rejoins both
// without a limit.
void GraphStore::note_node(std::uint64_t id, const core::model::Node* before, const core::model::Node* after) {
  const auto tenant_of = [](const core::model::Node* node) -> const std::string* {
    if (node == nullptr) return nullptr;
    const auto it = node->properties.find(kTenantProperty);
    return it == node->properties.end() ? nullptr : &it->second;
  };
  const std::string* from = tenant_of(before);
  const std::string* to = tenant_of(after);
  const std::optional<std::uint64_t> old_limit = before != nullptr ? retention_limit(*before) : std::nullopt;
  const std::optional<std::uint64_t> new_limit = after != nullptr ? retention_limit(*after) : std::nullopt;
  // True when both tenants are absent, or both are present and equal.
  const bool same_tenant = (from == nullptr) == (to == nullptr) && (from == nullptr || *from == *to);
  // Skips the work when presence, tenant and limit are all unchanged, as for a put that only
  // changes text or embedding.
  if ((before != nullptr) == (after != nullptr) && same_tenant && old_limit == new_limit) return;

  if (before != nullptr) {
    by_limit_.erase(id, old_limit);
    if (old_limit) limits_.erase(id);
  }
  if (from != nullptr) {
    if (const auto it = tenants_.find(*from); it != tenants_.end()) {
      it->second.ids.erase(id);
      it->second.by_limit.erase(id, old_limit);
      // A tenant entry disappears with its last id, so only tenants that have nodes are listed.
      if (it->second.ids.empty()) tenants_.erase(it);
    }
  }
  if (after != nullptr) {
    by_limit_.insert(id, new_limit);
    if (new_limit) limits_.insert_or_assign(id, *new_limit);
  }
  if (to != nullptr) {
    TenantNodes& nodes = tenants_[*to];
    nodes.ids.insert(id);
    nodes.by_limit.insert(id, new_limit);
  }
}

const index::hnsw::IdSet* GraphStore::tenant_ids(std::string_view tenant) const {
  const auto it = tenants_.find(std::string(tenant));
  return it == tenants_.end() ? nullptr : &it->second.ids;
}

// An unknown tenant gives nullopt, and scoped_search then returns no hits.
std::optional<ScopedNodes> GraphStore::scoped_nodes(const SearchScope& scope) const {
  const index::hnsw::IdSet* tenant = nullptr;
  const RetentionIds* ids = &by_limit_;
  if (scope.tenant) {
    const auto it = tenants_.find(std::string(*scope.tenant));
    if (it == tenants_.end()) return std::nullopt;
    tenant = &it->second.ids;
    ids = &it->second.by_limit;
  }
  std::optional<std::uint64_t> now = scope.live_at;
  // The limited set is ordered by limit, so its front expires first; if the front has not expired,
  // nothing has, and dropping `now` spares contains the limit lookup.
  if (now && !ids->any_expired(*now)) now.reset();
  return ScopedNodes(tenant, *ids, limits_, now);
}

std::vector<ScoredId> GraphStore::scoped_search(std::span<const float> query, std::size_t k,
                                                const SearchScope& scope) const {
  const std::optional<ScopedNodes> nodes = scoped_nodes(scope);
  if (!nodes) return {};
  // An unrestricted scope searches the whole index without a filter.
  if (nodes->selects_all()) return index_->search(query, k);
  return index_->search_among(query, k, *nodes);
}

std::size_t GraphStore::memory_bytes() const noexcept {
  std::size_t bytes = adjacency_.memory_bytes() + memory::hash_container_bytes(names_) +
                      memory::hash_container_bytes(tenants_) + by_limit_.memory_bytes() +
                      memory::hash_container_bytes(limits_);
  for (const auto& [name, id] : names_) bytes += memory::string_bytes(name);
  for (const auto& [tenant, nodes] : tenants_) {
    bytes += memory::string_bytes(tenant) + nodes.ids.memory_bytes() + nodes.by_limit.memory_bytes();
  }
  return bytes;
}

void GraphStore::add_adjacency(std::uint64_t source, std::uint64_t target, std::string_view relation,
                               float weight) {
  adjacency_.upsert(source, target, relation, weight);
}

std::vector<AdjacentEdge> GraphStore::edges_of(std::uint64_t id) const {
  const auto edges = adjacency_.edges_of(id);
  return {edges.begin(), edges.end()};
}

std::vector<ScoredId> GraphStore::index_search(std::span<const float> query, std::size_t k) const {
  return index_->search(query, k);
}

std::vector<AdjacentEdge> GraphStore::neighbors(std::uint64_t id, const session::Session* session) const {
  if (session == nullptr) return edges_of(id);
  return merge_session_edges(adjacency_.edges_of(id), *session, id);
}

// The index is searched for k hits before session nodes are merged in. Session nodes may displace
// index hits, and the result still holds at most k.
std::vector<ScoredId> GraphStore::search_with_session(std::span<const float> query, std::size_t k,
                                                      const session::Session* session) const {
  std::vector<ScoredId> hits = index_->search(query, k);
  if (session == nullptr) return hits;
  return merge_session_hits(hits, *session, query, k);
}

}  // namespace storage::graph
