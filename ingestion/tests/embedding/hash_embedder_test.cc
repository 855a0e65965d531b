/*
 * Checks that HashEmbedder gives the same result on every call, matches
 * core::hashing::hash_embedding at its default of 768 dimensions, changes with the model name, and
 * raises a dimension of 0 to 1.
 */
#include "ingestion/embedding/hash_embedder.h"

#include <gtest/gtest.h>

#include "core/hashing/embedding.h"

namespace ingestion::embedding {
namespace {

TEST(HashEmbedder, IsTheHashEmbeddingAtItsDimensions) {
  const HashEmbedder embedder;
  const auto v = embedder.embed("chunk text", "embedding-default-v1");
  ASSERT_EQ(v.size(), 768u);
  EXPECT_EQ(v, embedder.embed("chunk text", "embedding-default-v1"));
  EXPECT_EQ(v, core::hashing::hash_embedding("chunk text", "embedding-default-v1", 768));
  EXPECT_NE(v, embedder.embed("chunk text", "other-model"));
  EXPECT_EQ(HashEmbedder(0).embed("chunk text", "m").size(), 1u);
}

}  // namespace
}  // namespace ingestion::embedding
