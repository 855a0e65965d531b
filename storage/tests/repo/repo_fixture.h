#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "graph/graph_builders.h"
#include "storage/repo/repository.h"
#include "storage/snapshot/file_names.h"
#include "storage/snapshot/snapshot_catalog.h"
#include "storage/snapshot/snapshot_id.h"
#include "storage/testing/faulty_wal_file.h"
#include "testing/temp_dir.h"

namespace storage::repo::testing {

using graph::GraphMutation;
using transaction::IdempotencyRecord;

inline GraphMutation put_node(core::model::Node n) { return GraphMutation{wal::PutNode{std::move(n)}}; }
inline GraphMutation put_edge(core::model::Edge e) { return GraphMutation{wal::PutEdge{std::move(e)}}; }
inline GraphMutation delete_node(std::uint64_t id) { return GraphMutation{wal::DeleteNode{id}}; }

// The lsn a snapshot id names; fails the test for anything else.
inline std::uint64_t lsn_of(const std::string& snapshot_id) {
  const auto lsn = snapshot::parse_snapshot_id(snapshot_id);
  EXPECT_TRUE(lsn.has_value()) << snapshot_id;
  return lsn.value_or(0);
}

// A data directory in a fresh temporary directory, with verbs to open, commit, reopen and look at
// the files.
class RepoFixture : public ::testing::Test {
 protected:
  std::filesystem::path data_dir() const { return dir_.path() / "data"; }
  std::filesystem::path wal_path() const { return data_dir() / "graph.wal"; }
  std::filesystem::path snapshot_dir() const { return data_dir() / "snapshots"; }
  std::filesystem::path catalog_file() const { return snapshot::catalog_path(wal_path()); }

  RepositoryOptions options() const { return options_in(data_dir()); }
  // The options of the fixture for the data directory `dir` (a parent's, in a test's child).
  RepositoryOptions options_in(const std::filesystem::path& dir) const {
    RepositoryOptions o = RepositoryOptions::create(dir / "graph.wal", dir / "snapshots");
    o.wal = wal_options_;
    o.index_file_changes = index_file_changes_;
    if (clock_ms_) o.clock_ms = clock_ms_;
    return o;
  }

  std::expected<std::unique_ptr<Repository>, RepositoryError> try_open() { return Repository::open(options()); }

  // Drops the open repository, if any, and opens the directory again.
  Repository& reopen() { return reopen_with(options()); }
  // The same, with the log file behind the fault plan `plan`.
  Repository& open_faulty(const std::shared_ptr<storage::testing::FaultPlan>& plan) {
    RepositoryOptions o = options();
    o.log_file_opener = storage::testing::faulty_wal_opener(plan);
    return reopen_with(std::move(o));
  }
  Repository& reopen_with(RepositoryOptions o) {
    repo_.reset();
    auto opened = Repository::open(std::move(o));
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : message(opened.error()));
    if (opened) repo_ = std::move(*opened);
    return *repo_;
  }
  Repository& repo() {
    if (!repo_) reopen();
    return *repo_;
  }
  void close() { repo_.reset(); }

  std::expected<void, RepositoryError> commit(std::vector<GraphMutation> mutations,
                                              std::vector<IdempotencyRecord> records = {}) {
    return repo().commit(mutations, records);
  }
  // Commits one batch that must succeed.
  void commit_ok(std::vector<GraphMutation> mutations, std::vector<IdempotencyRecord> records = {}) {
    auto done = commit(std::move(mutations), std::move(records));
    ASSERT_TRUE(done.has_value()) << message(done.error());
  }

  std::vector<std::uint64_t> catalog_lsns() const {
    auto loaded = snapshot::SnapshotCatalog::load(catalog_file());
    EXPECT_TRUE(loaded.has_value());
    std::vector<std::uint64_t> lsns;
    if (loaded) {
      for (const auto& e : loaded->entries()) lsns.push_back(e.lsn);
    }
    return lsns;
  }
  std::uint64_t current_lsn() { return lsn_of(repo().current_snapshot_id()); }

  // Whether a search for each held node's vector (`held`: node id to vector), wide enough for every
  // node, finds exactly the held nodes; fails the test at the first miss, named by `where`.
  bool finds_exactly(const std::map<std::uint64_t, std::vector<float>>& held, const std::string& where) {
    std::vector<std::uint64_t> expected;
    for (const auto& [id, vector] : held) expected.push_back(id);
    for (const auto& [id, vector] : held) {
      std::vector<std::uint64_t> found;
      for (const auto& [hit, score] : repo().vector_search(vector, held.size() + 4, nullptr)) found.push_back(hit);
      std::ranges::sort(found);
      if (found == expected) continue;
      const bool own = std::ranges::binary_search(found, id);
      ADD_FAILURE() << where << ": the search for node " << id << (own ? "" : ", which it misses,") << " found "
                    << found.size() << " of " << held.size() << " held nodes";
      return false;
    }
    return true;
  }

  storage::testing::TempDir dir_;
  wal::WalOptions wal_options_;
  std::uint64_t index_file_changes_ = RepositoryOptions{}.index_file_changes;
  // The catalog's clock; empty: the wall clock.
  std::function<std::uint64_t()> clock_ms_;
  std::unique_ptr<Repository> repo_;
};

// A RepoFixture whose catalog clock reads `now_` (ms), which commit_at moves.
class ClockedRepoFixture : public RepoFixture {
 protected:
  ClockedRepoFixture() { clock_ms_ = [this] { return now_; }; }

  // Commits node `id` with the clock at `at_ms`.
  std::expected<void, RepositoryError> commit_at(std::uint64_t id, std::uint64_t at_ms) {
    now_ = at_ms;
    return commit({put_node(graph::testing::node(id))});
  }

  std::uint64_t now_ = 500;
};

}  // namespace storage::repo::testing
