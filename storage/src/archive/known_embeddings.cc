/*
 * Holds embeddings by node id so a reader can reuse one whose stored floats are identical instead
 * of decoding them again. The constructor drops empty embeddings and sorts by id; matching
 * binary-searches the id, then compares the byte length and the bytes.
 */
#include "storage/archive/known_embeddings.h"

#include <algorithm>
#include <cstring>

namespace storage::archive {

KnownEmbeddings::KnownEmbeddings(std::vector<std::pair<std::uint64_t, core::model::Embedding>> held)
    : held_(std::move(held)) {
  // An empty stored embedding then finds no entry and is decoded as usual.
  std::erase_if(held_, [](const auto& entry) { return entry.second.empty(); });
  std::ranges::sort(held_, {}, &std::pair<std::uint64_t, core::model::Embedding>::first);
}

const core::model::Embedding* KnownEmbeddings::matching(std::uint64_t id,
                                                        std::span<const std::byte> floats) const noexcept {
  const auto it = std::ranges::lower_bound(held_, id, {}, &std::pair<std::uint64_t, core::model::Embedding>::first);
  if (it == held_.end() || it->first != id) return nullptr;
  const core::model::Embedding& embedding = it->second;
  if (embedding.size() * sizeof(float) != floats.size()) return nullptr;
  // A byte comparison, so 0.0 and -0.0 count as different values.
  return std::memcmp(embedding.data(), floats.data(), floats.size()) == 0 ? &embedding : nullptr;
}

}  // namespace storage::archive
