/*
 * Copies a span of floats into newly allocated shared storage, leaving the storage null for an
 * empty span, and compares two embeddings element by element.
 */
#include "core/model/embedding.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace core::model {

Embedding::Embedding(std::span<const float> values) : size_(values.size()) {
  if (values.empty()) return;
  std::shared_ptr<float[]> copy = allocate(values.size());
  std::ranges::copy(values, copy.get());
  values_ = std::move(copy);
}

std::shared_ptr<float[]> Embedding::allocate(std::size_t size) { return std::make_shared_for_overwrite<float[]>(size); }

bool operator==(const Embedding& a, const Embedding& b) noexcept {
  return std::ranges::equal(a, b);
}

}  // namespace core::model
