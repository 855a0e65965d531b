#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/model/node_id_set.h"

namespace storage::index::hnsw {

// A node id with the cosine similarity of its vector to a query.
using ScoredId = std::pair<std::uint64_t, float>;

// A set of node ids, as a search among them takes it.
using IdSet = core::model::NodeIdSet;

// The ids a search among them may answer with (VectorIndex::search_among): their number, a test of
// one id, and the ids themselves. Borrowed by the search for its call; may be read by several
// searches at once, so every operation only reads.
class IdSelection {
 public:
  virtual ~IdSelection() = default;

  // The number of selected ids (some may hold no vector).
  virtual std::size_t size() const = 0;
  bool empty() const { return size() == 0; }

  // Whether `id` is selected. Called while the search runs, for ids the index holds; takes
  // constant time.
  virtual bool contains(std::uint64_t id) const noexcept = 0;

  // The selected ids, each once, in no particular order. A search lists them only when they are
  // few.
  virtual std::vector<std::uint64_t> list() const = 0;
};

// The ids of an IdSet as a selection. Borrows the set.
class IdSetSelection final : public IdSelection {
 public:
  explicit IdSetSelection(const IdSet& ids) noexcept : ids_(ids) {}

  std::size_t size() const override { return ids_.size(); }
  bool contains(std::uint64_t id) const noexcept override { return ids_.contains(id); }
  std::vector<std::uint64_t> list() const override { return {ids_.begin(), ids_.end()}; }

 private:
  const IdSet& ids_;
};

// The current vector of a node by id, for a deferred build; borrowed for the build's call only.
using VectorLookup = std::function<std::span<const float>(std::uint64_t)>;

// The graph's nearest-neighbour index over node embeddings. Implementations absorb their own
// failures: every operation returns a plain result, and a vector that could not be stored only
// makes its node unreachable by vector search.
//
// Thread safety is the implementation's to state; `HnswIndex` is safe for concurrent use.
class VectorIndex {
 public:
  virtual ~VectorIndex() = default;

  // Stores `vector` under `id`, replacing any vector stored there. An empty vector only removes.
  virtual void insert(std::uint64_t id, std::span<const float> vector) = 0;

  // Stores many vectors: the vectors of all the items' ids are removed, then each item is stored
  // as `insert` stores it (an empty vector stores nothing); an id repeated in `items` keeps its
  // first occurrence. By default exactly that, one item after another; an implementation may add
  // them concurrently.
  virtual void insert_many(std::span<const std::pair<std::uint64_t, std::span<const float>>> items) {
    for (const auto& [id, vector] : items) remove(id);
    std::unordered_set<std::uint64_t> seen;
    for (const auto& [id, vector] : items) {
      if (seen.insert(id).second) insert(id, vector);
    }
  }

  // Removes the vector of `id`. True only when a vector was removed.
  virtual bool remove(std::uint64_t id) = 0;

  // At most min(k, len()) nearest ids with their scores, best first.
  virtual std::vector<ScoredId> search(std::span<const float> query, std::size_t k) const = 0;

  // At most k nearest among the held vectors whose id `ids` selects, with their scores, best first.
  virtual std::vector<ScoredId> search_among(std::span<const float> query, std::size_t k,
                                             const IdSelection& ids) const = 0;
  // The same among the ids of a set.
  std::vector<ScoredId> search_among(std::span<const float> query, std::size_t k, const IdSet& ids) const {
    return search_among(query, k, IdSetSelection(ids));
  }

  // Whether a vector is held under `id`.
  virtual bool contains(std::uint64_t id) const = 0;

  // The number of vectors held.
  virtual std::size_t len() const = 0;
  virtual bool is_empty() const = 0;

  // The length of the vectors the index accepts while it holds any; nullopt while it is empty.
  virtual std::optional<std::size_t> dimension() const = 0;

  // Starts deferring changes, for a rebuild that applies many of them before any read: until
  // `apply_deferred`, `insert` and `remove` only record which ids end up with a vector. By default
  // changes are never deferred and both calls do nothing.
  virtual void defer_changes() {}

  // Ends deferring: stores, for every id recorded as holding a vector, `lookup(id)`. The result
  // holds the same ids with the same vectors as applying the changes one by one would have.
  virtual void apply_deferred(const VectorLookup& lookup) { static_cast<void>(lookup); }

  // While deferring: the ids recorded as holding a vector, in no particular order. Empty
  // otherwise, and by default.
  virtual std::vector<std::uint64_t> deferred_ids() const { return {}; }
  // While deferring: the length of every vector of those ids (none while there are none). Nullopt
  // otherwise, and by default.
  virtual std::optional<std::size_t> deferred_dimension() const { return std::nullopt; }

  // Ends deferring as `apply_deferred` does, but only when the index is first searched or changed:
  // until then nothing is built, and `len`, `is_empty` and `dimension` answer from the recorded
  // ids. `lookup` is kept until that build, so what it reads must outlive the index or the build.
  // By default builds at once.
  virtual void apply_deferred_when_searched(VectorLookup lookup) { apply_deferred(lookup); }
};

}  // namespace storage::index::hnsw
