// Every node's vector stays reachable by vector search through deletes and replacements followed by
// new puts: live, after a restart that loads the index file and after one that rebuilds the index.
// An add that took a removed entry's slot in the native index dropped the links through it and cut
// nodes off the graph, found by no search, kept so in the index file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <usearch/index_dense.hpp>

#include "graph/graph_builders.h"
#include "index/hnsw/index_file_format.h"
#include "repo/repo_fixture.h"
#include "storage/index/hnsw/index_file.h"
#include "storage/index/hnsw/usearch_metric.h"
#include "testing/replacement_sequence.h"
#include "testing/temp_dir.h"
#include "wal/crc32.h"

namespace storage::repo {
namespace {

namespace fs = std::filesystem;
using namespace storage::repo::testing;

// One commit: node ids and the vector each is put with (an index into the sequence's vectors), or
// node ids deleted.
struct Commit {
  enum class Kind : std::uint8_t { Put, Delete };
  Kind kind;
  std::vector<std::pair<std::uint64_t, std::size_t>> puts;
  std::vector<std::uint64_t> deletes;
};

Commit put(std::vector<std::pair<std::uint64_t, std::size_t>> puts) { return {Commit::Kind::Put, std::move(puts), {}}; }
Commit del(std::vector<std::uint64_t> ids) { return {Commit::Kind::Delete, {}, std::move(ids)}; }

struct Sequence {
  const char* name;
  std::vector<std::vector<float>> vectors;
  std::vector<Commit> commits;
};

// Ids 1 to 22 with 32 floats each drawn in id order from std::mt19937(86), uniform in [-1, 1]: three
// deletes, one more, then new ids. usearch alone loses node 18 here.
Sequence deletes_then_new_ids() {
  std::mt19937 rng(86);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  Sequence s{"DeletesThenNewIds", std::vector<std::vector<float>>(23, std::vector<float>(32)), {}};
  for (std::size_t id = 1; id <= 22; ++id) {
    for (float& x : s.vectors[id]) x = uniform(rng);
  }
  const auto puts = [](std::uint64_t first, std::uint64_t last) {
    std::vector<std::pair<std::uint64_t, std::size_t>> out;
    for (std::uint64_t id = first; id <= last; ++id) out.emplace_back(id, id);
    return put(std::move(out));
  };
  s.commits = {puts(1, 1),   puts(2, 4),         puts(5, 6), puts(7, 9),   puts(10, 13),
               puts(14, 18), del({15, 10, 17}), del({3}),   puts(19, 20), puts(21, 22)};
  return s;
}

// Puts of distinct vectors, later ones replacing the vectors of ids already held, each batch a
// commit (storage::testing::replacements_among_new_ids). usearch alone loses the ids holding
// vector 37 here.
Sequence replacements_among_new_ids() {
  storage::testing::PutBatches batches = storage::testing::replacements_among_new_ids();
  Sequence s{"ReplacementsAmongNewIds", std::move(batches.vectors), {}};
  for (auto& batch : batches.batches) s.commits.push_back(put(std::move(batch)));
  return s;
}

enum class Restart : std::uint8_t { None, LoadingTheFile, Rebuilding };

struct Case {
  Sequence (*sequence)();
  Restart restart;
};

std::string case_name(const Case& c) {
  const char* restart = c.restart == Restart::None ? "Live" : c.restart == Restart::LoadingTheFile ? "LoadingTheFile" : "Rebuilding";
  return std::string(c.sequence().name) + "_" + restart;
}

void PrintTo(const Case& c, std::ostream* out) { *out << case_name(c); }

class RepositoryVectorReach : public RepoFixture, public ::testing::WithParamInterface<Case> {
 protected:
  fs::path index_file() const { return index::hnsw::index_file_path(wal_path()); }

  void restart(Restart kind) {
    if (kind == Restart::None) return;
    close();
    ASSERT_EQ(fs::exists(index_file()), true);
    if (kind == Restart::Rebuilding) fs::remove(index_file());
    reopen();
    repo().wait_for_index_build();
    EXPECT_FALSE(repo().index_building());
  }

  // Fails the test for each held node that a search for its own vector, asking for more results
  // than the store holds, does not find.
  void expect_every_node_found(const std::map<std::uint64_t, const std::vector<float>*>& held, const std::string& where) {
    for (const auto& [id, vector] : held) {
      bool found = false;
      for (const auto& [hit, score] : repo().vector_search(*vector, 64, nullptr)) found = found || hit == id;
      EXPECT_TRUE(found) << where << ": node " << id << " is not found among " << held.size();
    }
  }
};

// After every commit, and after a restart of the case's kind after every commit, every node held
// is found by a search for its own vector.
TEST_P(RepositoryVectorReach, EveryNodeIsFoundAfterEveryCommit) {
  const Sequence s = GetParam().sequence();
  std::map<std::uint64_t, const std::vector<float>*> held;
  for (std::size_t c = 0; c < s.commits.size(); ++c) {
    const Commit& commit = s.commits[c];
    std::vector<GraphMutation> mutations;
    for (const auto& [id, v] : commit.puts) {
      mutations.push_back(put_node(graph::testing::node(id, s.vectors[v])));
      held[id] = &s.vectors[v];
    }
    for (const std::uint64_t id : commit.deletes) {
      mutations.push_back(delete_node(id));
      held.erase(id);
    }
    commit_ok(mutations);
    expect_every_node_found(held, "commit " + std::to_string(c));
    ASSERT_NO_FATAL_FAILURE(restart(GetParam().restart));
    expect_every_node_found(held, "restart after commit " + std::to_string(c));
  }
}

INSTANTIATE_TEST_SUITE_P(Sequences, RepositoryVectorReach,
                         ::testing::Values(Case{deletes_then_new_ids, Restart::None},
                                           Case{deletes_then_new_ids, Restart::LoadingTheFile},
                                           Case{deletes_then_new_ids, Restart::Rebuilding},
                                           Case{replacements_among_new_ids, Restart::None},
                                           Case{replacements_among_new_ids, Restart::LoadingTheFile},
                                           Case{replacements_among_new_ids, Restart::Rebuilding}),
                         [](const auto& info) { return case_name(info.param); });

// The index file at a start after each history: a file of an earlier version (1 or 2) is never
// loaded, since its adds could take a removed entry's place: its form here (as usearch left it
// after the same deletes and new ids) cuts node 18 off its graph while holding exactly the log's
// vectors, so the start builds the index anew and finds every node, and writes the file in the
// current form. A file the current version wrote always loads: after a rename onto a removed id
// (put 1, 2 and 3; delete 1; put 1 with 3's vector; delete 3), which once freed a slot that no add
// filled and so made the file refuse to load.
TEST_F(RepositoryVectorReach, IndexFileAtTheStartAfterEachHistory) {
  namespace us = unum::usearch;
  namespace format = index::hnsw::index_file_format;
  const Sequence s = deletes_then_new_ids();
  std::vector<std::vector<float>> six_vectors(4, std::vector<float>(32));
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  for (auto& v : six_vectors) {
    for (float& x : v) x = uniform(rng);
  }
  const std::vector<Commit> six = {put({{1, 1}}), put({{2, 2}}), put({{3, 3}}), del({1}), put({{1, 3}}), del({3})};

  struct Case {
    const char* name;
    std::uint32_t earlier_version;  // 0: the file the close wrote
  };
  for (const Case c : {Case{"version 1", 1}, Case{"version 2", 2}, Case{"rename onto a removed id", 0}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data_dir());
    const std::vector<std::vector<float>>& vectors = c.earlier_version != 0 ? s.vectors : six_vectors;
    std::map<std::uint64_t, const std::vector<float>*> held;
    auto made = us::index_dense_t::make(index::hnsw::usearch_cosine_metric(32), us::index_dense_config_t(16, 128, 64));
    ASSERT_TRUE(made);
    us::index_dense_t bare = std::move(made.index);
    ASSERT_TRUE(bare.try_reserve(us::index_limits_t(64, 4)));
    for (const Commit& commit : c.earlier_version != 0 ? s.commits : six) {
      std::vector<GraphMutation> mutations;
      for (const auto& [id, v] : commit.puts) {
        mutations.push_back(put_node(graph::testing::node(id, vectors[v])));
        held[id] = &vectors[v];
        ASSERT_TRUE(bare.add(id, vectors[v].data()));
      }
      for (const std::uint64_t id : commit.deletes) {
        mutations.push_back(delete_node(id));
        held.erase(id);
        ASSERT_EQ(bare.remove(id).completed, 1u);
      }
      commit_ok(mutations);
    }
    close();
    const index::hnsw::IndexFileStamp stamp = index::hnsw::read_index_file_stamp(index_file()).value();

    if (c.earlier_version != 0) {
      bool bare_finds_18 = false;
      const auto hits = bare.search(s.vectors[18].data(), 64);
      for (std::size_t i = 0; i < hits.size(); ++i) bare_finds_18 = bare_finds_18 || hits[i].member.key == 18;
      ASSERT_FALSE(bare_finds_18) << "the form must hold the fault";
      // The earlier version's file: the same stamp, usearch's form as the body.
      std::vector<std::byte> body;
      ASSERT_TRUE(bare.save_to_stream([&body](const void* data, std::size_t size) {
        const auto* bytes = static_cast<const std::byte*>(data);
        body.insert(body.end(), bytes, bytes + size);
        return true;
      }));
      format::HeaderBytes header{};
      for (std::size_t i = 0; i < format::kMagic.size(); ++i) header[i] = static_cast<std::byte>(format::kMagic[i]);
      format::put_be<std::uint32_t>(header, format::kVersionOffset, c.earlier_version);
      format::put_be<std::uint64_t>(header, format::kLsnOffset, stamp.lsn);
      format::put_be<std::uint32_t>(header, format::kFrameCrcOffset, stamp.frame_crc);
      format::put_be<std::uint32_t>(header, format::kDimensionOffset, static_cast<std::uint32_t>(stamp.dimension));
      format::put_be<std::uint64_t>(header, format::kCountOffset, stamp.count);
      format::put_be<std::uint64_t>(header, format::kBodyLenOffset, body.size());
      format::put_be<std::uint32_t>(header, format::kBodyCrcOffset, wal::crc32(body));
      format::put_be<std::uint32_t>(header, format::kHeaderCrcOffset,
                                    wal::crc32(std::span<const std::byte>(header).first(format::kHeaderCrcOffset)));
      std::vector<std::byte> file(header.size() + body.size());
      std::ranges::copy(header, file.begin());
      std::ranges::copy(body, file.begin() + format::kHeaderSize);
      storage::testing::write_file(index_file(), file);
      EXPECT_FALSE(index::hnsw::read_index_file_stamp(index_file()).has_value());
    }

    ::testing::internal::CaptureStderr();
    reopen();
    repo().wait_for_index_build();
    const std::string log = ::testing::internal::GetCapturedStderr();
    const bool loaded = log.find("vector index loaded from its file") != std::string::npos;
    EXPECT_EQ(loaded, c.earlier_version == 0) << log;
    EXPECT_EQ(log.find("written by an earlier version; rebuilding") != std::string::npos, c.earlier_version != 0) << log;
    expect_every_node_found(held, "after the start");
    close();
    EXPECT_EQ(index::hnsw::read_index_file_stamp(index_file()), stamp);
    ::testing::internal::CaptureStderr();
    reopen();
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("vector index loaded from its file"), std::string::npos);
    expect_every_node_found(held, "after a start that loads the new file");
    close();
  }
}

}  // namespace
}  // namespace storage::repo
