#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graph/graph_builders.h"
#include "repo/repo_fixture.h"
#include "storage/index/hnsw/hnsw_index.h"
#include "storage/index/hnsw/index_file.h"
#include "storage/repo/repository.h"
#include "storage/testing/brute_force.h"
#include "storage/testing/test_ciphers.h"
#include "storage/wal/at_rest_cipher.h"
#include "testing/temp_dir.h"

namespace storage::repo {
namespace {

namespace fs = std::filesystem;
using index::hnsw::HnswIndex;
using index::hnsw::IndexFileStamp;
using namespace storage::repo::testing;

constexpr std::size_t kDims = 8;

std::vector<float> vector_for(std::uint64_t seed) {
  std::mt19937 rng(static_cast<std::uint32_t>(seed));
  return storage::testing::random_vector(rng, kDims);
}

// What vector search shows of a store: for every probe, the ids of all hits in rank order.
using SearchPicture = std::map<std::uint64_t, std::vector<std::uint64_t>>;

SearchPicture search_picture(const Repository& r, std::uint64_t probes) {
  SearchPicture p;
  for (std::uint64_t probe = 1; probe <= probes; ++probe) {
    for (const auto& [id, score] : r.search_with_session(vector_for(probe), 1000, nullptr)) p[probe].push_back(id);
  }
  return p;
}

class RepositoryIndexFileTest : public RepoFixture {
 protected:
  fs::path index_file() const { return index::hnsw::index_file_path(wal_path()); }

  // Commits of every kind of vector change: new vectors, re-puts, a cleared one, deletes.
  void commit_history(std::uint64_t first, std::uint64_t count) {
    std::vector<GraphMutation> puts;
    for (std::uint64_t id = first; id < first + count; ++id) puts.push_back(put_node(graph::testing::node(id, vector_for(id))));
    commit_ok(puts);
    commit_ok({put_node(graph::testing::node(first, vector_for(first + 1000))), delete_node(first + 1)});
    commit_ok({put_node(graph::testing::node(first + 2)), put_edge(graph::testing::edge(first, first + 3, "r"))});
  }

  // What a rebuild from the log shows: the same store opened without its index file.
  SearchPicture rebuilt_picture(std::uint64_t probes) {
    close();
    const fs::path aside = index_file().string() + ".aside";
    std::error_code ec;
    fs::rename(index_file(), aside, ec);
    const std::uint64_t saved = index_file_changes_;
    index_file_changes_ = 0;  // the rebuilding open neither reads nor writes the file
    SearchPicture p = search_picture(reopen(), probes);
    close();
    index_file_changes_ = saved;
    if (!ec) fs::rename(aside, index_file());
    return p;
  }

  IndexFileStamp stamp() const {
    auto s = index::hnsw::read_index_file_stamp(index_file());
    EXPECT_TRUE(s.has_value());
    return s.value_or(IndexFileStamp{});
  }
};

TEST_F(RepositoryIndexFileTest, CleanCloseWritesAFileThatTheOpenLoadsWithTheSameResults) {
  commit_history(1, 40);
  const std::uint64_t lsn = current_lsn();
  const SearchPicture live = search_picture(repo(), 60);
  close();
  ASSERT_TRUE(fs::exists(index_file()));
  EXPECT_EQ(stamp().lsn, lsn);
  EXPECT_EQ(stamp().dimension, kDims);
  EXPECT_EQ(stamp().count, 38u);  // 40 put, one deleted, one cleared
  EXPECT_EQ(search_picture(reopen(), 60), live);
  EXPECT_EQ(rebuilt_picture(60), live);
}

// A file is used only when its stamp fits the log and it holds exactly the log's vectors; one that
// does not is ignored (and written again by the close), never searched.
TEST_F(RepositoryIndexFileTest, FileIsLoadedOnlyWhenItsStampAndItsVectorsFitTheLog) {
  commit_ok({put_node(graph::testing::node(1, vector_for(1))), put_node(graph::testing::node(2, vector_for(2)))});
  close();
  const IndexFileStamp real = stamp();
  HnswIndex faithful;
  faithful.insert(1, vector_for(1));
  faithful.insert(2, vector_for(2));
  HnswIndex doctored;  // node 1 holds node 2's vector and the other way round
  doctored.insert(1, vector_for(2));
  doctored.insert(2, vector_for(1));
  HnswIndex fewer;
  fewer.insert(1, vector_for(1));
  struct Case {
    const char* name;
    const HnswIndex* index;
    std::uint64_t lsn;
    std::uint32_t frame_crc;
    bool loaded;
  };
  const Case cases[] = {
      {"true stamp, the log's vectors", &faithful, real.lsn, real.frame_crc, true},
      {"true stamp, vectors swapped", &doctored, real.lsn, real.frame_crc, false},
      {"true stamp, a vector missing", &fewer, real.lsn, real.frame_crc, false},
      {"another frame's checksum", &faithful, real.lsn, real.frame_crc ^ 1u, false},
      {"a position past the log", &faithful, real.lsn + 1, real.frame_crc, false},
      {"a position before the log", &faithful, 0, real.frame_crc, false},
  };
  index_file_changes_ = 1'000'000;  // only an index rebuilt from the log is written at the close
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(index::hnsw::write_index_file(index_file(), c.lsn, c.frame_crc, *c.index).has_value());
    const std::vector<std::byte> planted = storage::testing::read_file(index_file());
    const auto hits = reopen().search_with_session(vector_for(1), 1, nullptr);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].first, 1u);
    repo().wait_for_index_build();  // a close during the build would write no file
    close();
    EXPECT_EQ(storage::testing::read_file(index_file()) == planted, c.loaded);
  }
}

// Two stores whose logs end in the same frame at the same position carry the same stamp; each
// given the other's file still finds its own nodes by their own vectors, and its close leaves a
// file of its own vectors.
TEST_F(RepositoryIndexFileTest, FileOfAnotherStoreEndingInTheSameFrameIsRebuilt) {
  const fs::path other_dir = dir_.path() / "other";
  RepositoryOptions other = RepositoryOptions::create(other_dir / "graph.wal", other_dir / "snapshots");
  other.index_file_changes = index_file_changes_;
  const auto fill = [](Repository& r, std::uint64_t seed) {
    for (std::uint64_t id = 1; id <= 40; id += 10) {
      std::vector<GraphMutation> puts;
      for (std::uint64_t k = id; k < id + 10; ++k) puts.push_back(put_node(graph::testing::node(k, vector_for(seed + k))));
      ASSERT_TRUE(r.commit(puts, {}).has_value());
    }
    const GraphMutation last = put_node(graph::testing::node(500, vector_for(500)));  // the same frame in both
    ASSERT_TRUE(r.commit(std::span(&last, 1), {}).has_value());
  };
  fill(repo(), 1000);
  close();
  {
    auto opened = Repository::open(other);
    ASSERT_TRUE(opened.has_value());
    fill(**opened, 2000);
  }
  const fs::path other_file = index::hnsw::index_file_path(other.wal_path);
  ASSERT_EQ(stamp(), index::hnsw::read_index_file_stamp(other_file));
  const fs::path aside = dir_.path() / "aside.hnsw";
  fs::rename(index_file(), aside);
  fs::rename(other_file, index_file());
  fs::rename(aside, other_file);

  const auto finds_its_own = [](const Repository& r, std::uint64_t seed) {
    for (std::uint64_t k = 1; k <= 40; ++k) {
      const auto hits = r.search_with_session(vector_for(seed + k), 1, nullptr);
      ASSERT_EQ(hits.size(), 1u);
      EXPECT_EQ(hits[0].first, k);
    }
  };
  finds_its_own(reopen(), 1000);
  repo().wait_for_index_build();  // a close during the build would write no file
  close();
  {
    auto opened = Repository::open(other);
    ASSERT_TRUE(opened.has_value());
    finds_its_own(**opened, 2000);
    (*opened)->wait_for_index_build();
  }
  // The closes wrote each store's own index again.
  auto mine = index::hnsw::read_index_file(index_file());
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ(mine->index->search(vector_for(1001), 1).at(0).first, 1u);
  auto theirs = index::hnsw::read_index_file(other_file);
  ASSERT_TRUE(theirs.has_value());
  EXPECT_EQ(theirs->index->search(vector_for(2001), 1).at(0).first, 1u);
}

// The file of an earlier position is brought up to date with the frames after it.
TEST_F(RepositoryIndexFileTest, StaleFileIsBroughtUpToDateWithTheLaterFrames) {
  commit_history(1, 30);
  close();
  const fs::path old_copy = dir_.path() / "old.hnsw";
  fs::copy_file(index_file(), old_copy);
  commit_history(10, 30);  // re-puts, deletes and clears of nodes the old file holds, and new ones
  commit_ok({delete_node(12), put_node(graph::testing::node(5, vector_for(77)))});
  const SearchPicture live = search_picture(repo(), 60);
  close();
  fs::copy_file(old_copy, index_file(), fs::copy_options::overwrite_existing);
  EXPECT_EQ(search_picture(reopen(), 60), live);
  close();
  EXPECT_EQ(rebuilt_picture(60), live);
}

// Cut, flipped, extended or missing: the open rebuilds from the log, with the same results.
TEST_F(RepositoryIndexFileTest, DamagedOrMissingFileMeansARebuildWithTheSameResults) {
  commit_history(1, 30);
  const SearchPicture live = search_picture(repo(), 40);
  close();
  const std::vector<std::byte> good = storage::testing::read_file(index_file());
  const IndexFileStamp good_stamp = stamp();
  ASSERT_GT(good.size(), 200u);
  std::vector<std::pair<std::string, std::vector<std::byte>>> damaged;
  for (std::size_t length : {std::size_t{0}, std::size_t{10}, std::size_t{63}, std::size_t{64}, good.size() / 2, good.size() - 1}) {
    damaged.emplace_back("cut to " + std::to_string(length), std::vector<std::byte>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(length)));
  }
  for (std::size_t at : {std::size_t{0}, std::size_t{8}, std::size_t{16}, std::size_t{24}, std::size_t{28}, std::size_t{32},
                         std::size_t{40}, std::size_t{48}, std::size_t{60}, std::size_t{64}, good.size() / 2, good.size() - 1}) {
    std::vector<std::byte> flipped = good;
    flipped[at] ^= std::byte{0x10};
    damaged.emplace_back("flip at " + std::to_string(at), flipped);
  }
  std::vector<std::byte> longer = good;
  longer.push_back(std::byte{0});
  damaged.emplace_back("one byte appended", longer);
  damaged.emplace_back("missing", std::vector<std::byte>{});
  for (const auto& [name, bytes] : damaged) {
    SCOPED_TRACE(name);
    if (name == "missing") {
      fs::remove(index_file());
    } else {
      storage::testing::write_file(index_file(), bytes);
    }
    EXPECT_EQ(search_picture(reopen(), 40), live);
    repo().wait_for_index_build();
    close();  // the rebuilt index is written again
    EXPECT_EQ(stamp(), good_stamp);
    EXPECT_TRUE(index::hnsw::read_index_file(index_file()).has_value());
  }
}

// Enough changes write the file in the background, and a crash after it (the files copied as they
// are) opens with the same results; the frames after the file are applied to it.
TEST_F(RepositoryIndexFileTest, BackgroundWriteAfterEnoughChangesServesAnOpenAfterACrash) {
  index_file_changes_ = 20;
  commit_history(1, 10);
  repo().wait_for_index_file();
  EXPECT_FALSE(fs::exists(index_file()));  // 12 changes so far
  commit_history(20, 10);
  repo().wait_for_index_file();
  ASSERT_TRUE(fs::exists(index_file()));
  // Written after the commit that passed 20 changes (lsn 4), at whatever was applied by then.
  EXPECT_GE(stamp().lsn, 4u);
  EXPECT_LE(stamp().lsn, current_lsn());
  commit_ok({put_node(graph::testing::node(3, vector_for(300))), delete_node(25)});
  const SearchPicture live = search_picture(repo(), 40);
  const fs::path crashed = dir_.path() / "crashed";
  fs::create_directories(crashed);
  for (const fs::path& f : {wal_path(), index_file(), catalog_file()}) fs::copy_file(f, crashed / f.filename());
  RepositoryOptions o = RepositoryOptions::create(crashed / "graph.wal", crashed / "snapshots");
  o.index_file_changes = 1'000'000;
  auto opened = Repository::open(o);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(search_picture(**opened, 40), live);
}

// A write that fails, before or at its rename, leaves no temporary file, and the next open loads
// nothing wrong.
TEST_F(RepositoryIndexFileTest, FailedWriteLeavesNoTemporaryFile) {
  const fs::path temp = index::hnsw::index_file_temp_path(index_file());
  struct Case {
    const char* name;
    bool file_size_limit;  // else the file's place is taken by a directory, so the rename fails
  };
  for (const Case c : {Case{"rename refused", false}, Case{"file size limit reached", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_dir());
    std::vector<GraphMutation> puts;
    for (std::uint64_t id = 1; id <= 200; ++id) puts.push_back(put_node(graph::testing::node(id, vector_for(id))));
    commit_ok(puts);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    if (c.file_size_limit) {
      // Far below the index file, above the catalog's files the close also writes.
      ::signal(SIGXFSZ, SIG_IGN);
      rlimit low = saved;
      low.rlim_cur = 16 << 10;
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
    } else {
      fs::create_directories(index_file() / "in_the_way");
    }
    close();
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_FALSE(fs::is_regular_file(index_file()));
    fs::remove_all(index_file());
    const Repository& r = reopen();
    for (std::uint64_t id = 1; id <= 200; id += 7) EXPECT_EQ(r.search_with_session(vector_for(id), 1, nullptr).at(0).first, id);
    r.wait_for_index_build();  // a close during the build would write no file
    close();
    EXPECT_TRUE(index::hnsw::read_index_file(index_file()).has_value());
  }
}

// Whatever a crashed run left at the temporary path is removed by the open, and the store works
// and writes its file as usual.
TEST_F(RepositoryIndexFileTest, TemporaryFileLeftBeforeTheOpenIsRemoved) {
  const fs::path temp = index::hnsw::index_file_temp_path(index_file());
  commit_history(1, 30);
  close();
  const std::vector<std::byte> good = storage::testing::read_file(index_file());
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"a partial write", [&] { storage::testing::write_file(temp, std::vector<std::byte>(good.begin(), good.begin() + 100)); }},
      {"a whole file", [&] { storage::testing::write_file(temp, good); }},
      {"a read-only file", [&] {
         storage::testing::write_file(temp, good);
         fs::permissions(temp, fs::perms::owner_read);
       }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(temp.c_str(), 0600), 0); }},
  };
  index_file_changes_ = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    Repository& r = reopen();
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
    commit_ok({put_node(graph::testing::node(200, vector_for(200)))});
    r.wait_for_index_file();
    EXPECT_EQ(r.search_with_session(vector_for(200), 1, nullptr).at(0).first, 200u);
    EXPECT_EQ(stamp().lsn, current_lsn());
    c.plant();  // a write finds it in its way
    commit_ok({put_node(graph::testing::node(201, vector_for(201)))});
    r.wait_for_index_file();
    EXPECT_EQ(stamp().lsn, current_lsn());
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
    close();
  }
}

// The changes an open applies to a file left behind count toward the next write like committed
// ones: enough of them write the file again at the open, with no commit; fewer are written once
// commits add up to the threshold.
TEST_F(RepositoryIndexFileTest, ChangesAppliedToAStaleFileAtTheOpenCountTowardItsNextWrite) {
  index_file_changes_ = 20;
  commit_history(1, 10);
  close();
  const IndexFileStamp old_stamp = stamp();
  const fs::path old_copy = dir_.path() / "old.hnsw";
  fs::copy_file(index_file(), old_copy);
  const auto restore_old_file = [&] { fs::copy_file(old_copy, index_file(), fs::copy_options::overwrite_existing); };
  commit_history(100, 10);  // 12 changes after the file
  close();
  restore_old_file();
  reopen().wait_for_index_file();
  EXPECT_EQ(stamp(), old_stamp);  // 12 are not enough
  commit_history(200, 10);        // 12 + 12
  repo().wait_for_index_file();
  EXPECT_GT(stamp().lsn, old_stamp.lsn);
  close();

  restore_old_file();  // now 36 changes behind, as a kill before any write leaves it
  const std::uint64_t lsn = current_lsn();
  const SearchPicture live = search_picture(repo(), 40);
  close();
  restore_old_file();
  Repository& r = reopen();
  r.wait_for_index_file();
  EXPECT_EQ(stamp().lsn, lsn);
  EXPECT_EQ(search_picture(r, 40), live);
  // The count starts again at the written file: one more commit is not enough for another write.
  commit_ok({put_node(graph::testing::node(301, vector_for(301)))});
  r.wait_for_index_file();
  EXPECT_EQ(stamp().lsn, lsn);
}

TEST_F(RepositoryIndexFileTest, NoFileIsKeptWhenTurnedOffOrWithoutVectors) {
  index_file_changes_ = 0;
  commit_history(1, 10);
  close();
  EXPECT_FALSE(fs::exists(index_file()));
  index_file_changes_ = 1;
  commit_ok({put_node(graph::testing::node(100))});
  repo().wait_for_index_build();  // a close during the build would write no file
  close();
  ASSERT_TRUE(fs::exists(index_file()));  // the index built from the log is kept
  std::vector<GraphMutation> deletes;
  for (const std::uint64_t id : {1, 3, 4, 5, 6, 7, 8, 9, 10}) deletes.push_back(delete_node(id));
  commit_ok(deletes);
  close();
  EXPECT_FALSE(fs::exists(index_file()));  // an empty index leaves no file
}

// The file would hold the embeddings in the clear beside a log that holds them encrypted.
TEST_F(RepositoryIndexFileTest, EncryptedLogKeepsNoFileAndIgnoresOne) {
  const std::vector<GraphMutation> puts = {put_node(graph::testing::node(1, vector_for(1))),
                                           put_node(graph::testing::node(2, vector_for(2)))};
  // The same commit in the clear gives the stamp a file of this log would carry.
  commit_ok(puts);
  close();
  const IndexFileStamp fitting = stamp();
  fs::remove_all(data_dir());

  RepositoryOptions o = options();
  o.cipher = std::make_shared<storage::testing::XorCipher>();
  o.index_file_changes = 1;
  {
    auto opened = Repository::open(o);
    ASSERT_TRUE(opened.has_value());
    ASSERT_TRUE((*opened)->commit(puts, {}).has_value());
  }
  EXPECT_FALSE(fs::exists(index_file()));
  HnswIndex doctored;  // a file whose stamp fits is not read either
  doctored.insert(1, vector_for(2));
  doctored.insert(2, vector_for(1));
  ASSERT_TRUE(index::hnsw::write_index_file(index_file(), fitting.lsn, fitting.frame_crc, doctored).has_value());
  auto opened = Repository::open(o);
  ASSERT_TRUE(opened.has_value());
  const auto hits = (*opened)->search_with_session(vector_for(1), 1, nullptr);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].first, 1u);
}

// 200 nodes share one vector; a commit deletes them all, which moves their shared entry from id to
// id 199 times before it goes. None of them may be found again: live, after a restart that loads
// the index file, or after one that rebuilds the index from the log.
TEST_F(RepositoryIndexFileTest, DeletedCopiesAreFoundNeitherLiveNorAfterARestart) {
  const std::vector<float> kept = vector_for(1);
  const std::vector<float> copied = vector_for(2);
  std::vector<GraphMutation> puts = {put_node(graph::testing::node(1, kept))};
  std::vector<GraphMutation> deletes;
  for (std::uint64_t id = 2; id <= 201; ++id) {
    puts.push_back(put_node(graph::testing::node(id, copied)));
    deletes.push_back(delete_node(id));
  }
  commit_ok(puts);
  ASSERT_EQ(repo().search_with_session(copied, 5, nullptr).size(), 5u);
  commit_ok(deletes);
  const auto found = [this](const std::vector<float>& query) {
    std::vector<std::uint64_t> ids;
    for (const auto& [id, score] : repo().search_with_session(query, 5, nullptr)) ids.push_back(id);
    return ids;
  };
  const std::vector<std::uint64_t> only_the_kept = {1};
  EXPECT_EQ(found(copied), only_the_kept);
  close();
  ASSERT_TRUE(fs::exists(index_file()));
  reopen();
  EXPECT_FALSE(repo().index_building());
  EXPECT_EQ(found(copied), only_the_kept);
  EXPECT_EQ(found(kept), only_the_kept);
  EXPECT_EQ(rebuilt_picture(2), (SearchPicture{{1, only_the_kept}, {2, only_the_kept}}));
}

}  // namespace
}  // namespace storage::repo
