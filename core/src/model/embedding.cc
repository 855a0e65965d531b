#include "core/model/embedding.h"

#include <algorithm>
#include <utility>

namespace core::model {

Embedding::Embedding(std::vector<float> values) : size_(values.size()) {
  if (values.empty()) return;
  // The vector's buffer is kept as it is; the shared pointer points into it and owns the vector.
  auto owner = std::make_shared<const std::vector<float>>(std::move(values));
  values_ = std::shared_ptr<const float[]>(owner, owner->data());
}

bool operator==(const Embedding& a, const Embedding& b) noexcept {
  return std::ranges::equal(a, b);
}

}  // namespace core::model
