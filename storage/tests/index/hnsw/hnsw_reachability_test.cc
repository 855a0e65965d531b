// Self-reachability of stored vectors: a search for a stored vector must find its own id. A graph
// built by concurrent adds of mutually similar vectors (the chunks of one document, committed
// together) can leave some of them without a way in, stored and counted but never found.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "storage/index/hnsw/hnsw_index.h"

namespace storage::index::hnsw {
namespace {

constexpr std::size_t kDimensions = 768;
constexpr std::size_t kChunksPerDocument = 10;
constexpr std::size_t kFirstDocuments = 30;  // 300 vectors, past the index's one-thread start
constexpr std::size_t kCommittedDocuments = 50;
constexpr std::size_t kSearchK = 10;

// Documents of near-duplicate chunks: each chunk is its document's random centre plus a little
// noise, so that the chunks of one document are far closer to each other than to anything else.
std::vector<std::vector<std::vector<float>>> clustered_documents(std::uint32_t seed, std::size_t documents,
                                                                 float noise,
                                                                 std::size_t chunks_per_document = kChunksPerDocument,
                                                                 std::size_t dimensions = kDimensions) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<std::vector<float>>> out(documents);
  for (auto& chunks : out) {
    std::vector<float> centre(dimensions);
    for (float& x : centre) x = normal(rng);
    for (std::size_t c = 0; c < chunks_per_document; ++c) {
      std::vector<float> chunk = centre;
      for (float& x : chunk) x += noise * normal(rng);
      chunks.push_back(std::move(chunk));
    }
  }
  return out;
}

struct Stored {
  std::uint64_t id;
  const std::vector<float>* vector;
};

// The stored vectors whose own search (for `k` results) does not return their id.
std::size_t unreachable(const HnswIndex& index, const std::vector<Stored>& stored, std::size_t k = kSearchK) {
  std::size_t missing = 0;
  for (const auto& [id, vector] : stored) {
    bool found = false;
    for (const auto& [hit, score] : index.search(*vector, k)) found = found || hit == id;
    if (!found) ++missing;
  }
  return missing;
}

enum class Commits { kOneAtATime, kPerDocumentBatch };

struct Built {
  std::size_t len = 0;
  std::size_t unreachable = 0;
};

// 300 vectors added one at a time, then 50 documents committed as the store commits them: each
// document's chunks in one batch, or the same chunks one at a time.
Built build(std::uint32_t seed, float noise, Commits commits) {
  const auto first = clustered_documents(seed, kFirstDocuments, noise);
  const auto committed = clustered_documents(seed + 1, kCommittedDocuments, noise);
  HnswIndex index;
  std::vector<Stored> stored;
  std::uint64_t next_id = 1;
  for (const auto& chunks : first) {
    for (const auto& chunk : chunks) {
      index.insert(next_id, chunk);
      stored.push_back({next_id++, &chunk});
    }
  }
  for (const auto& chunks : committed) {
    std::vector<std::pair<std::uint64_t, std::span<const float>>> batch;
    for (const auto& chunk : chunks) {
      batch.emplace_back(next_id, chunk);
      stored.push_back({next_id++, &chunk});
    }
    if (commits == Commits::kPerDocumentBatch) {
      index.insert_many(batch);
    } else {
      for (const auto& [id, vector] : batch) index.insert(id, vector);
    }
  }
  return {index.len(), unreachable(index, stored)};
}

// Tight clusters (near-duplicates) and looser ones (chunks of one topic), over several seeds: a
// commit's batch reaches every vector a one-at-a-time build reaches.
TEST(HnswReachability, CommitBatchesReachWhatOneAtATimeReaches) {
  const std::size_t total = (kFirstDocuments + kCommittedDocuments) * kChunksPerDocument;
  for (const float noise : {0.05f, 0.3f}) {
    for (const std::uint32_t seed : {3u, 5u, 7u}) {
      SCOPED_TRACE(::testing::Message() << "noise " << noise << " seed " << seed);
      const Built one = build(seed, noise, Commits::kOneAtATime);
      const Built batched = build(seed, noise, Commits::kPerDocumentBatch);
      EXPECT_EQ(one.len, total);
      EXPECT_EQ(batched.len, total);
      EXPECT_LE(batched.unreachable, one.unreachable);
      EXPECT_LE(one.unreachable, 1u);
    }
  }
}

// A rebuild-sized batch of the same kind of documents, added from several threads into an empty
// index: the vectors that concurrent adds left unreachable are added again, so the batch holds
// every vector and reaches them as a one-at-a-time build does.
TEST(HnswReachability, RebuildSizedBatchReachesItsVectors) {
  const auto documents = clustered_documents(11, 110, 0.3f);
  std::vector<Stored> stored;
  std::vector<std::pair<std::uint64_t, std::span<const float>>> batch;
  std::uint64_t next_id = 1;
  for (const auto& chunks : documents) {
    for (const auto& chunk : chunks) {
      batch.emplace_back(next_id, chunk);
      stored.push_back({next_id++, &chunk});
    }
  }
  HnswIndex one;
  for (const auto& [id, vector] : batch) one.insert(id, vector);
  HnswIndex bulk;
  bulk.insert_many(batch);

  EXPECT_EQ(bulk.len(), batch.size());
  EXPECT_EQ(bulk.dimension(), kDimensions);
  const std::size_t one_missing = unreachable(one, stored);
  EXPECT_LE(one_missing, 1u);
  EXPECT_LE(unreachable(bulk, stored), one_missing + 1);
}

// Commits of one document each into an index of a few thousand vectors, every batch added
// concurrently: from near-duplicates to chunks hardly closer to each other than to anything else,
// in batches of 2 to 40. Each batch is reachable right after its insert, and at the end the index
// reaches every vector that the same inserts made one at a time reach.
TEST(HnswReachability, CommitSizedBatchesIntoALargeIndexStayReachable) {
  struct Case {
    std::size_t batch;
    float noise;  // chunk spread around its document's centre; 1.0 is as far as the centre's length
  };
  constexpr Case kCases[] = {{2, 0.05f}, {10, 0.05f}, {10, 0.3f}, {10, 1.0f}, {10, 3.0f}, {40, 0.3f}, {40, 3.0f}};
  constexpr std::size_t kBaseDocuments = 200;  // 2,000 vectors
  constexpr std::size_t kCommits = 12;

  const auto base = clustered_documents(21, kBaseDocuments, 0.3f);
  std::vector<Stored> base_stored;
  std::vector<std::pair<std::uint64_t, std::span<const float>>> base_items;  // added one at a time
  std::uint64_t next_id = 1;
  for (const auto& chunks : base) {
    for (const auto& chunk : chunks) {
      base_items.emplace_back(next_id, chunk);
      base_stored.push_back({next_id++, &chunk});
    }
  }
  HnswIndex seeded;
  for (const auto& [key, vector] : base_items) seeded.insert(key, vector);
  ASSERT_EQ(seeded.len(), base_items.size());
  std::vector<std::byte> saved;
  ASSERT_TRUE(seeded.save([&saved](std::span<const std::byte> piece) {
    saved.insert(saved.end(), piece.begin(), piece.end());
    return true;
  }));

  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "batches of " << c.batch << ", noise " << c.noise);
    const auto committed = clustered_documents(31 + static_cast<std::uint32_t>(c.batch), kCommits, c.noise, c.batch);
    auto one = HnswIndex::load(saved);
    auto batched = HnswIndex::load(saved);
    ASSERT_NE(one, nullptr);
    ASSERT_NE(batched, nullptr);
    std::vector<Stored> stored = base_stored;
    std::uint64_t id = next_id;
    for (const auto& chunks : committed) {
      std::vector<std::pair<std::uint64_t, std::span<const float>>> batch;
      std::vector<Stored> mine;
      for (const auto& chunk : chunks) {
        batch.emplace_back(id, chunk);
        mine.push_back({id, &chunk});
        stored.push_back({id++, &chunk});
      }
      for (const auto& [key, vector] : batch) one->insert(key, vector);
      batched->insert_many(batch);
      EXPECT_EQ(unreachable(*batched, mine), 0u);
    }
    EXPECT_EQ(batched->len(), stored.size());
    EXPECT_LE(unreachable(*batched, stored), unreachable(*one, stored));
  }
}

// A rebuild of vectors half of which are near-copies of a few, so close that the single-precision
// cosine puts them at distance 0 from each other (one text embedded twice by a model whose output
// is not stable bit for bit). Measured as ties, they could not be ordered: the graph dropped the
// newest of them from every full neighbour list, a search wide enough to hold every vector missed
// some, and the rebuild's check re-added them in vain, leaving more tombstones than vectors; its
// index was due for a compaction at once.
TEST(HnswReachability, NearCopiesStayReachableAndCostARebuildFewTombstones) {
  constexpr std::size_t kDims = 32;
  for (const std::size_t centres : {1u, 16u}) {
    SCOPED_TRACE(::testing::Message() << centres << " centres");
    const auto near = clustered_documents(41, centres, 1e-6f, 1000 / centres, kDims);
    const auto apart = clustered_documents(43, 1000, 0.0f, 1, kDims);
    std::vector<Stored> stored;
    std::vector<std::pair<std::uint64_t, std::span<const float>>> batch;
    std::uint64_t next_id = 1;
    for (const auto* documents : {&near, &apart}) {
      for (const auto& chunks : *documents) {
        for (const auto& chunk : chunks) {
          batch.emplace_back(next_id, chunk);
          stored.push_back({next_id++, &chunk});
        }
      }
    }
    // In no order of their content, as a rebuild gathers them.
    std::shuffle(batch.begin(), batch.end(), std::mt19937(47));
    HnswIndex index;
    index.insert_many(batch);
    ASSERT_EQ(index.len(), batch.size());
    EXPECT_LE(index.tombstones() * 20, index.entries());
    EXPECT_FALSE(index.compaction_due());
    // Every tenth near-copy: a search wide enough for every vector visits them all.
    std::vector<Stored> sample;
    for (std::size_t i = 0; i < 1000; i += 10) sample.push_back(stored[i]);
    EXPECT_EQ(unreachable(index, sample, index.len()), 0u);
  }
}

}  // namespace
}  // namespace storage::index::hnsw
