#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace storage::index::hnsw {

// A node id with the cosine similarity of its vector to a query.
using ScoredId = std::pair<std::uint64_t, float>;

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

  // Removes the vector of `id`. True only when a vector was removed.
  virtual bool remove(std::uint64_t id) = 0;

  // At most min(k, len()) nearest ids with their scores, best first.
  virtual std::vector<ScoredId> search(std::span<const float> query, std::size_t k) const = 0;

  // The number of vectors held.
  virtual std::size_t len() const = 0;
  virtual bool is_empty() const = 0;

  // The length of the vectors the index accepts while it holds any; nullopt while it is empty.
  virtual std::optional<std::size_t> dimension() const = 0;
};

}  // namespace storage::index::hnsw
