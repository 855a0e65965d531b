#include "core/hashing/embedding.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/hashing/sha256.h"

namespace core::hashing {

std::vector<float> hash_embedding(std::string_view text, std::string_view model_id,
                                  std::size_t dimensions) {
  Sha256 digest;
  digest.update(model_id);
  digest.update(text);
  const Sha256Digest bytes = digest.finish();

  // Past 32 values the vector repeats, so compute one period and copy it.
  std::array<float, 32> period{};
  for (std::size_t i = 0; i < period.size(); ++i) {
    period[i] = static_cast<float>(bytes[i]) / 127.5f + -1.0f;
  }
  const std::size_t n = dimensions == 0 ? 1 : dimensions;
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; i += period.size()) {
    const std::size_t count = std::min(period.size(), n - i);
    std::copy_n(period.begin(), count, out.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return out;
}

std::optional<float> cosine_similarity(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size() || a.empty()) return std::nullopt;
  // Three in-order single-precision sums; the build forbids contraction into fused multiply-add,
  // so every product is rounded before it is added.
  float dot = -0.0f;
  float na = -0.0f;
  float nb = -0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  if (na == 0.0f || nb == 0.0f) return 0.0f;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

}  // namespace core::hashing
