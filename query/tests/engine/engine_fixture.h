/*
 * Shared scaffolding for query engine tests: the embedding dimension and model name, builders that
 * turn nodes and edges into graph mutations, and a gtest fixture that opens a repository in a
 * fresh temporary directory and builds a QueryEngine over it. A test builds a batch with
 * make_node, put and link, commits it through commit, which returns the snapshot id made current,
 * and then queries engine_. The install_* helpers rebuild the engine from itself and assign the
 * result back into the same object, so engine_ keeps pointing at the reconfigured engine.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/hashing/embedding.h"
#include "core/testing/temp_dir.h"
#include "query/engine/answer_synthesis.h"
#include "query/engine/lexical_features.h"
#include "query/engine/node_filters.h"
#include "query/engine/query_engine.h"
#include "storage/repo/repository.h"
#include "storage/snapshot/snapshot_id.h"

namespace query::engine::testing {

// Nodes meant to match a query must carry embeddings made with this same dimension and model,
// since hash_embedding takes both.
inline constexpr std::size_t kDimension = 8;
inline constexpr std::string_view kModel = "embedding-default-v1";

// The embedding a query for `text` searches with, so that a node given it is the query's nearest
// neighbour with similarity 1.
inline std::vector<float> embedding_of(std::string_view text) {
  return core::hashing::hash_embedding(text, kModel, kDimension);
}

inline core::model::Node make_node(std::uint64_t id, std::string text,
                                   std::initializer_list<std::pair<std::string, std::string>> properties = {},
                                   std::vector<float> embedding = {}) {
  core::model::Node node{.id = id, .embedding = std::move(embedding), .text = std::move(text)};
  // Each pair assigns into properties, so a key listed twice keeps its later value.
  for (const auto& [key, value] : properties) node.properties[key] = value;
  return node;
}

inline storage::graph::GraphMutation put(core::model::Node node) {
  return storage::graph::GraphMutation{storage::wal::PutNode{std::move(node)}};
}
inline storage::graph::GraphMutation link(std::uint64_t source, std::uint64_t target, std::string relation,
                                          float weight = 1.0f,
                                          std::initializer_list<std::pair<std::string, std::string>> properties = {}) {
  core::model::Edge edge{.source = source, .target = target, .relation = std::move(relation), .weight = weight};
  for (const auto& [key, value] : properties) edge.properties[key] = value;
  return storage::graph::GraphMutation{storage::wal::PutEdge{std::move(edge)}};
}

// The retention clock of a query of `r` that starts now (none for a pinned request).
inline std::optional<std::uint64_t> now_for(const language::QueryRequest& r) {
  return retention_now(r, system_unix_seconds());
}

inline std::uint64_t lsn_of(const std::string& snapshot_id) {
  // An id that parse_snapshot_id rejects yields 0 rather than failing the test.
  return storage::snapshot::parse_snapshot_id(snapshot_id).value_or(0);
}

// A repository in a fresh directory and an engine over it.
class EngineFixture : public ::testing::Test {
 protected:
  EngineFixture() {
    auto opened = storage::repo::Repository::open(storage::repo::RepositoryOptions::create(
        dir_.path() / "data" / "graph.wal", dir_.path() / "data" / "snapshots"));
    // A failed open is only recorded; repository_ then stays null and create is still called with
    // that null pointer.
    EXPECT_TRUE(opened.has_value());
    if (opened) repository_ = std::shared_ptr<storage::repo::Repository>(std::move(*opened));
    engine_ = std::make_shared<QueryEngine>(QueryEngine::create(repository_));
  }

  // Commits one batch that must succeed and returns the snapshot id it made current.
  std::string commit(std::vector<storage::graph::GraphMutation> mutations) {
    auto done = repository_->commit(mutations, {});
    // The error message is built only on failure, because error() may be read only when the
    // expected holds an error.
    EXPECT_TRUE(done.has_value()) << (done ? "" : storage::repo::message(done.error()));
    return repository_->current_snapshot_id();
  }

  static language::QueryRequest request(std::string query, std::uint64_t top_k = 20) {
    language::QueryRequest r;
    r.query = std::move(query);
    r.top_k = top_k;
    return r;
  }

  // Every step in kPlanSteps, in their listed order, in local mode.
  static planning::QueryPlan local_plan(std::uint64_t top_k = 20, std::uint8_t depth = 1) {
    return planning::QueryPlan{.steps = {planning::kPlanSteps.begin(), planning::kPlanSteps.end()},
                               .top_k = top_k,
                               .search_mode = language::SearchMode::Local,
                               .depth = depth};
  }

  // with_community_provider consumes the engine as an rvalue; assigning its result through the
  // pointer swaps in the new engine without replacing the shared_ptr.
  void install_provider(std::shared_ptr<CommunityProvider> provider) {
    *engine_ = std::move(*engine_).with_community_provider(std::move(provider));
  }
  void install_audit_sink(std::shared_ptr<core::audit::AuditSink> sink) {
    *engine_ = std::move(*engine_).with_audit_sink(std::move(sink));
  }
  void install_wall_clock(WallClock clock) { *engine_ = std::move(*engine_).with_wall_clock(std::move(clock)); }
  std::uint64_t audit_failure_count() const { return engine_->audit_failures().failure_count(); }
  core::metrics::MetricsSnapshot metrics() const { return engine_->metrics().snapshot(); }

  core::testing::TempDir dir_;
  std::shared_ptr<storage::repo::Repository> repository_;
  std::shared_ptr<QueryEngine> engine_;
};

}  // namespace query::engine::testing
