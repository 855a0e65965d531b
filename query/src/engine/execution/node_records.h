#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/model/graph_records.h"
#include "query/engine/answer_synthesis.h"
#include "query/engine/lexical_features.h"
#include "query/engine/node_filters.h"
#include "query/engine/query_engine.h"

namespace query::engine::execution {

// The node records one retrieval round has fetched, by id, each fetched once: ids asked for again
// are served from here. An id that was fetched without a record is remembered as missing.
// Borrows the engine, the view and the session for its lifetime (one round).
class NodeRecords {
 public:
  NodeRecords(const QueryEngine& engine, const storage::repo::GraphView* view, const storage::session::Session* session)
      : engine_(engine), view_(view), session_(session) {}

  // Fetches, with one QueryEngine::fetch_nodes call, the ids not fetched before.
  void load(std::span<const std::uint64_t> ids);

  // The record of `id`; null when it was fetched without a record or never fetched.
  const core::model::Node* find(std::uint64_t id) const;

  // Whether `id` was fetched and belongs to `tenant`.
  bool in_tenant(std::uint64_t id, std::string_view tenant) const;

 private:
  const QueryEngine& engine_;
  const storage::repo::GraphView* view_;
  const storage::session::Session* session_;
  std::unordered_map<std::uint64_t, std::optional<core::model::Node>> records_;
};

}  // namespace query::engine::execution
