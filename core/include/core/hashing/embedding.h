#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace core::hashing {

// Deterministic pseudo-embedding of `text` under `model_id`: with d = SHA-256(model_id + text),
// value[i] = float(d[i % 32]) / 127.5f - 1.0f in single precision. `dimensions` 0 gives one value.
// Not normalised. The same inputs give the same bits on every platform.
std::vector<float> hash_embedding(std::string_view text, std::string_view model_id,
                                  std::size_t dimensions);

// Cosine of two vectors, each sum accumulated in order in single precision from -0.0f.
// Returns nullopt when the lengths differ or `a` is empty, 0.0f when either norm is zero, and is
// not clamped to [-1, 1].
std::optional<float> cosine_similarity(std::span<const float> a, std::span<const float> b);

}  // namespace core::hashing
