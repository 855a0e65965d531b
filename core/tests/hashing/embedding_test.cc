/*
 * Checks the hash-based embedding, whose values are rescaled digest bytes, and how cosine
 * similarity handles mismatched, empty, zero and NaN inputs and rounds its result.
 */
#include "core/hashing/embedding.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace core::hashing {
namespace {

TEST(HashEmbedding, MatchesKnownDigestBytes) {
  // SHA-256("embedding-default-v1" + "abc") starts with the bytes 57, 18, 238, 227.
  const std::vector<float> v = hash_embedding("abc", "embedding-default-v1", 4);
  // Each byte b maps to b / 127.5 - 1, spreading 0..255 over [-1, 1]; for 57 that gives about
  // -0.5529.
  const std::vector<float> expected = {57.0f / 127.5f - 1.0f, 18.0f / 127.5f - 1.0f,
                                       238.0f / 127.5f - 1.0f, 227.0f / 127.5f - 1.0f};
  ASSERT_EQ(v.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    // Bit patterns are compared, so the test demands the exact same rounding, not just a close
    // value.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(v[i]), std::bit_cast<std::uint32_t>(expected[i])) << i;
  }
  EXPECT_NEAR(v[0], -0.5529412f, 1e-6);
  EXPECT_NEAR(v[3], 0.7803922f, 1e-6);
}

TEST(HashEmbedding, DimensionsZeroGivesOneValueAndValuesRepeatEvery32) {
  EXPECT_EQ(hash_embedding("abc", "m", 0).size(), 1u);
  const auto v = hash_embedding("abc", "m", 768);
  ASSERT_EQ(v.size(), 768u);
  // A SHA-256 digest has 32 bytes, so longer vectors cycle through the same bytes.
  for (std::size_t i = 32; i < v.size(); ++i) ASSERT_EQ(v[i], v[i % 32]) << i;
  // No byte can map to zero, since b / 127.5 - 1 is zero only at b = 127.5.
  for (float x : v) EXPECT_NE(x, 0.0f);
}

TEST(HashEmbedding, ModelIdChangesTheVector) {
  EXPECT_NE(hash_embedding("abc", "model-a", 32), hash_embedding("abc", "model-b", 32));
  EXPECT_EQ(hash_embedding("abc", "model-a", 32), hash_embedding("abc", "model-a", 32));
}

TEST(CosineSimilarity, EdgeCases) {
  const std::vector<float> three = {1, 2, 3};
  const std::vector<float> four = {1, 2, 3, 4};
  const std::vector<float> zero = {0, 0, 0};
  const std::vector<float> neg_zero = {-0.0f, -0.0f, -0.0f};
  EXPECT_FALSE(cosine_similarity(three, four).has_value());
  EXPECT_FALSE(cosine_similarity({}, {}).has_value());
  // A zero norm yields 0 rather than the NaN of 0/0.
  EXPECT_EQ(cosine_similarity(zero, three), 0.0f);
  EXPECT_EQ(cosine_similarity(three, neg_zero), 0.0f);
  EXPECT_NEAR(*cosine_similarity(three, three), 1.0f, 1e-6);
}

TEST(CosineSimilarity, AccumulatesInOrderWithoutFusedMultiplyAdd) {
  // In-order single-precision sums, each product rounded before the add.
  const std::vector<float> a = {1e8f, 1.0f, -1e8f, 0.3f};
  const std::vector<float> b = {1.0f, 1.0f, 1.0f, 0.7f};
  // The sums start at -0.0f, the IEEE additive identity, and the volatile stores round each
  // product before it is added. In float, 1e8 + 1 rounds back to 1e8, so the order of the
  // additions decides the result.
  float dot = -0.0f, na = -0.0f, nb = -0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const volatile float p = a[i] * b[i];
    const volatile float qa = a[i] * a[i];
    const volatile float qb = b[i] * b[i];
    dot += p;
    na += qa;
    nb += qb;
  }
  const float expected = dot / (std::sqrt(na) * std::sqrt(nb));
  EXPECT_EQ(std::bit_cast<std::uint32_t>(*cosine_similarity(a, b)),
            std::bit_cast<std::uint32_t>(expected));
}

TEST(CosineSimilarity, NanPassesThrough) {
  const std::vector<float> a = {std::numeric_limits<float>::quiet_NaN(), 1.0f};
  const std::vector<float> b = {1.0f, 1.0f};
  EXPECT_TRUE(std::isnan(*cosine_similarity(a, b)));
}

}  // namespace
}  // namespace core::hashing
