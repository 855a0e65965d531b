#include "core/hashing/embedding.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "core/hashing/sha256.h"

namespace core::hashing {

std::vector<float> hash_embedding(std::string_view text, std::string_view model_id,
                                  std::size_t dimensions) {
  const Sha256Digest bytes = sha256(model_id, text);

  // Past 32 values the vector repeats, so compute one period and copy it.
  std::array<float, 32> period{};
  for (std::size_t i = 0; i < period.size(); ++i) {
    period[i] = static_cast<float>(bytes[i]) / 127.5f + -1.0f;
  }
  // Whole periods are copies of a fixed size, which the compiler turns into a few vector moves.
  const std::size_t n = dimensions == 0 ? 1 : dimensions;
  std::vector<float> out(n);
  float* dst = out.data();
  for (std::size_t k = 0; k < n / period.size(); ++k, dst += period.size()) {
    std::memcpy(dst, period.data(), sizeof(period));
  }
  std::memcpy(dst, period.data(), (n % period.size()) * sizeof(float));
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
