#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/model/embedding.h"

namespace storage::archive {

// Embeddings already held in memory, by node id, that a decoded node may share: a node whose
// archived embedding has the same floats, bit for bit, as the one held for its id takes the held
// one instead of a copy of its own. Embeddings never change once made, so sharing one is safe.
//
// Immutable after construction: safe to read from several threads.
class KnownEmbeddings {
 public:
  // From (id, embedding) pairs, each id once; empty embeddings are left out.
  explicit KnownEmbeddings(std::vector<std::pair<std::uint64_t, core::model::Embedding>> held);

  // The embedding held for `id` when its floats are exactly the bytes `floats`; else null.
  [[nodiscard]] const core::model::Embedding* matching(std::uint64_t id,
                                                       std::span<const std::byte> floats) const noexcept;

 private:
  std::vector<std::pair<std::uint64_t, core::model::Embedding>> held_;  // by id ascending
};

}  // namespace storage::archive
