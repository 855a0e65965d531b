/*
 * Builders that turn plain arguments into model nodes and edges, wrap them in write-ahead-log
 * graph operations and gather those into one log entry, so a test can hand a whole batch to apply.
 * MapIndex implements the vector index over a std::map reached through a shared pointer, so
 * whoever built the map keeps a handle to it and can read what was written through the index. Its
 * two searches always return an empty list.
 */
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/model/graph_records.h"
#include "storage/graph/graph_store.h"
#include "storage/index/hnsw/vector_index.h"
#include "storage/wal/wal_entry.h"

namespace storage::graph::testing {

// Unless given, the node has no embedding, empty text and no properties.
inline core::model::Node node(std::uint64_t id, std::vector<float> embedding = {}, std::string text = {},
                              core::model::StringMap properties = {}) {
  return core::model::Node{id, std::move(embedding), std::move(text), std::move(properties)};
}

// The weight defaults to 1 and the properties to none.
inline core::model::Edge edge(std::uint64_t source, std::uint64_t target, std::string relation, float weight = 1.0f,
                              core::model::StringMap properties = {}) {
  return core::model::Edge{source, target, std::move(relation), weight, std::move(properties)};
}

inline wal::GraphOp put(core::model::Node n) { return wal::GraphOp{wal::PutNode{std::move(n)}}; }
inline wal::GraphOp put(core::model::Edge e) { return wal::GraphOp{wal::PutEdge{std::move(e)}}; }
// Deletes the node by id alone, with no node body.
inline wal::GraphOp del(std::uint64_t id) { return wal::GraphOp{wal::DeleteNode{id}}; }
inline wal::GraphOp record(std::string key, std::vector<std::uint64_t> ids) {
  return wal::GraphOp{wal::RecordIdempotency{std::move(key), std::move(ids)}};
}
inline wal::WalEntry batch(std::vector<wal::GraphOp> ops) { return wal::WalEntry{wal::Batch{std::move(ops)}}; }

// A vector index that keeps its vectors in an ordered map, so tests can compare its contents.
// Search is not needed by the tests that use it.
class MapIndex final : public index::hnsw::VectorIndex {
 public:
  using Contents = std::map<std::uint64_t, std::vector<float>>;

  explicit MapIndex(std::shared_ptr<Contents> contents) : contents_(std::move(contents)) {}

  void insert(std::uint64_t id, std::span<const float> vector) override {
    // Erasing first makes a second insert of an id replace its vector rather than being ignored by
    // emplace.
    contents_->erase(id);
    // An empty span leaves the id absent, so insert(id, {}) acts as a removal.
    if (!vector.empty()) contents_->emplace(id, std::vector<float>(vector.begin(), vector.end()));
  }
  // True only when the id was held.
  bool remove(std::uint64_t id) override { return contents_->erase(id) > 0; }
  std::vector<index::hnsw::ScoredId> search(std::span<const float>, std::size_t) const override { return {}; }
  std::vector<index::hnsw::ScoredId> search_among(std::span<const float>, std::size_t,
                                                  const index::hnsw::IdSelection&) const override {
    return {};
  }
  bool contains(std::uint64_t id) const override { return contents_->contains(id); }
  std::size_t len() const override { return contents_->size(); }
  bool is_empty() const override { return contents_->empty(); }
  // The length of the smallest id's vector. With no entries there is no dimension.
  std::optional<std::size_t> dimension() const override {
    if (contents_->empty()) return std::nullopt;
    return contents_->begin()->second.size();
  }

 private:
  // Shared with the caller that built the map, which can read it after this index is handed on.
  std::shared_ptr<Contents> contents_;
};

}  // namespace storage::graph::testing
