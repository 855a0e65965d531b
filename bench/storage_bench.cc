// Costs of the graph log next to the cheapest code that could do the same work:
//   Wal::append under SyncPolicy::Always (1 KiB)  vs a bare write + fsync of the same frame;
//   WalEntry encode / validate+decode of a batch   vs memcpy of the encoded byte count;
//   Wal::replay of a 200 MB log, decoding entries  vs a plain sequential read of the same file;
//   the judgement of a 64 MiB torn tail of look-alike frame headers vs a plain read of the file.
// Each reports baseline_ns, measured in the same run, and its ratio = baseline / ours (1.0 = as
// fast as the baseline). Files go to ORBELANTH_BENCH_DIR, else the system's temporary directory.
// Repository::commit of a batch of 10 chunk nodes under SyncPolicy::Always vs a bare write + fsync
// of a frame of the same size; Repository::open of 100,000 such nodes from the log alone vs a plain
// read of the log, with the memory it holds afterwards against the raw node data (text, embedding
// and properties bytes).
// Repository::commit of the same batch without embeddings on a store whose snapshot catalog already
// names 100,000 positions, in turns with one on an empty store: ratio_to_raw_fsync, and
// ratio_to_empty_store (cpu_ratio_to_empty_store on thread CPU time) = empty store / history.
// Repository::view_at_snapshot at the latest snapshot id of the same 100,000 nodes vs
// Repository::open of that store in the same run: ratio_to_open = open time / view time, and
// cpu_ratio_to_open the same on thread CPU time (steadier on a busy machine); and the unsearched
// view of the nodes with embeddings vs without (unsearched_to_plain).
// Repository::open with the vector index file present reads the log and the file (ratio_to_read
// against a plain read of both).
// Community detection over 100,000 nodes and 500,000 edges reports its time and peak_mb, the
// largest amount of heap it held at once (counted by the allocation hooks below).
// The vector index: HnswIndex insert of 100,000 and top-10 search of 1,000 768-value vectors vs a
// bare usearch index_dense driven the same way (ratio_to_bare_usearch), and recall@10 of both
// against exact search on 10,000 vectors.
#include <fcntl.h>
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <numeric>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <usearch/index_dense.hpp>

#include "bench_support.h"
#include "core/concurrency/join_handle.h"
#include "core/concurrency/parallel_for.h"
#include "core/hashing/embedding.h"
#include "storage/community/community_detector.h"
#include "storage/index/exact/exact_search.h"
#include "storage/index/hnsw/hnsw_index.h"
#include "storage/index/hnsw/usearch_metric.h"
#include "storage/index/hnsw/index_file.h"
#include "storage/repo/repository.h"
#include "storage/snapshot/file_names.h"
#include "storage/snapshot/snapshot_catalog.h"
#include "storage/snapshot/snapshot_id.h"
#include "storage/wal/wal.h"
#include "storage/wal/wal_entry.h"
#include "storage/wal/wal_frame.h"
#include "storage/wal/wal_reader.h"

namespace {

// Heap in use while counting is on, from the moment it was switched on, and its peak. Blocks freed
// then that were allocated before count as negative, so the peak never overstates.
std::atomic<bool> g_counting{false};
std::atomic<std::int64_t> g_heap_now{0};
std::atomic<std::int64_t> g_heap_peak{0};

void note_allocation(void* p) {
  if (!g_counting.load(std::memory_order_relaxed)) return;
  const std::int64_t now = g_heap_now += static_cast<std::int64_t>(::malloc_usable_size(p));
  std::int64_t peak = g_heap_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
  }
}

void note_release(void* p) {
  if (p == nullptr || !g_counting.load(std::memory_order_relaxed)) return;
  g_heap_now -= static_cast<std::int64_t>(::malloc_usable_size(p));
}

void* counted_allocate(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) std::abort();
  note_allocation(p);
  return p;
}

}  // namespace

void* operator new(std::size_t n) { return counted_allocate(n); }
void* operator new[](std::size_t n) { return counted_allocate(n); }
void operator delete(void* p) noexcept {
  note_release(p);
  std::free(p);
}
void operator delete[](void* p) noexcept {
  note_release(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  note_release(p);
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  note_release(p);
  std::free(p);
}

namespace {

using bench::BenchDir;
using bench::Clock;
using bench::ns_since;
using bench::RawAppendFile;
using bench::report_against_raw_fsync;
using bench::sequential_read_ns;
using storage::wal::Wal;
using storage::wal::WalEntry;

// CPU time of the calling thread, in nanoseconds: what one-thread work costs, whatever else the
// machine runs meanwhile.
double thread_cpu_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// The batch a chunk ingest commits: 10 nodes, each with a 768-float embedding, a 1000-byte text
// and 12 properties.
WalEntry sample_batch() {
  storage::wal::Batch batch;
  std::string text;
  while (text.size() < 1000) text += "the quick brown fox jumps over the lazy dog ";
  text.resize(1000);
  for (std::uint64_t id = 1; id <= 10; ++id) {
    core::model::Node node{id, core::hashing::hash_embedding(text + std::to_string(id), "m", 768), text, {}};
    for (int p = 0; p < 12; ++p) node.properties["property_" + std::to_string(p)] = "value number " + std::to_string(p * id);
    batch.ops.push_back(storage::wal::GraphOp{storage::wal::PutNode{std::move(node)}});
  }
  return WalEntry{std::move(batch)};
}

// Appends under SyncPolicy::Always, each followed by one bare write + fsync of a frame of the
// same size to another file in the same directory, so that both see the same disk at the same
// moment.
void BM_WalAppendAlways(benchmark::State& state) {
  BenchDir dir;
  const auto payload = std::vector<std::byte>(1024, std::byte{0x5A});
  const std::vector<std::byte> frame(16 + payload.size(), std::byte{0x5A});
  const RawAppendFile raw(dir.path / "raw.bin");
  auto wal = Wal::open(dir.path / "graph.wal", {});
  if (!wal) std::abort();
  double base_ns = 0;
  double ours_ns = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(wal->append(payload));
    ours_ns += ns_since(t0);
    t0 = Clock::now();
    raw.write_fsync(frame);
    base_ns += ns_since(t0);
  }
  report_against_raw_fsync(state, ours_ns, base_ns);
}
BENCHMARK(BM_WalAppendAlways)->Iterations(500)->UseRealTime();

// Runs `ours` and a memcpy of `bytes` in turns, 16 of each, so that both meet the same machine load,
// and reports ours_ns, baseline_ns and ratio_to_memcpy = baseline / ours.
template <typename Work>
void against_memcpy(benchmark::State& state, std::size_t bytes, const Work& ours) {
  constexpr int kTurn = 16;
  const std::vector<std::byte> from(bytes, std::byte{1});
  std::vector<std::byte> to(bytes);
  double base_ns = 0;
  double ours_ns = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kTurn; ++i) {
      std::memcpy(to.data(), from.data(), bytes);
      benchmark::DoNotOptimize(to.data());
      benchmark::ClobberMemory();
    }
    base_ns += ns_since(t0);
    t0 = Clock::now();
    for (int i = 0; i < kTurn; ++i) ours();
    ours_ns += ns_since(t0);
  }
  const double runs = static_cast<double>(state.iterations()) * kTurn;
  state.counters["ours_ns"] = ours_ns / runs;
  state.counters["baseline_ns"] = base_ns / runs;
  state.counters["ratio_to_memcpy"] = base_ns / ours_ns;
}

void BM_EntryEncode(benchmark::State& state) {
  const WalEntry entry = sample_batch();
  against_memcpy(state, entry.encode()->size(), [&] { benchmark::DoNotOptimize(entry.encode()); });
}
BENCHMARK(BM_EntryEncode);

void BM_EntryDecode(benchmark::State& state) {
  const auto payload = *sample_batch().encode();
  against_memcpy(state, payload.size(), [&] { benchmark::DoNotOptimize(WalEntry::decode(payload)); });
}
BENCHMARK(BM_EntryDecode);

// A 200 MB log of sample batches, written once per process.
const std::filesystem::path& replay_log() {
  static BenchDir dir;
  static const std::filesystem::path path = [] {
    const auto p = dir.path / "graph.wal";
    const auto payload = *sample_batch().encode();
    auto wal = Wal::open(p, {storage::wal::SyncPolicy{storage::wal::SyncPolicy::EveryN{1000}}});
    if (!wal) std::abort();
    while (std::filesystem::file_size(p) < (std::uint64_t{200} << 20)) {
      if (!wal->append(payload)) std::abort();
    }
    if (!wal->sync()) std::abort();
    return p;
  }();
  return path;
}

// Replays the log; with `decode`, each payload is also validated and decoded as the graph's
// recovery does before applying it.
void replay_benchmark(benchmark::State& state, bool decode) {
  const auto& path = replay_log();
  auto wal = Wal::open(path, {});
  if (!wal) std::abort();
  sequential_read_ns(path);  // both measurements start from a warm page cache
  double base_ns = 0;
  double ours_ns = 0;
  for (auto _ : state) {
    base_ns += sequential_read_ns(path);
    const auto t0 = Clock::now();
    auto last = wal->replay([&](std::uint64_t, std::vector<std::byte> plain) -> std::expected<void, storage::wal::WalError> {
      if (!decode) return {};
      auto entry = WalEntry::decode(plain);
      if (!entry) return std::unexpected(storage::wal::WalError{storage::wal::WalErrc::CorruptEntry, {}, {}});
      benchmark::DoNotOptimize(entry);
      return {};
    });
    ours_ns += ns_since(t0);
    if (!last) std::abort();
  }
  state.counters["baseline_ns"] = base_ns / static_cast<double>(state.iterations());
  state.counters["ratio_to_read"] = base_ns / ours_ns;
  state.counters["file_mb"] = static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);
}

void BM_WalReplay200MB(benchmark::State& state) { replay_benchmark(state, false); }
BENCHMARK(BM_WalReplay200MB)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_WalReplayDecode200MB(benchmark::State& state) { replay_benchmark(state, true); }
BENCHMARK(BM_WalReplayDecode200MB)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// A 64 MiB log of one frame followed by a tail of look-alikes: the header of the next lsn with a
// length running past the end, then a header every 16 bytes of a plausible lsn, a checksum of
// nothing in particular and a length of half the file, each one's payload running over the
// others'. Reading the log judges the tail as a torn frame (read_log_up_to, which cuts nothing);
// judge_to_read = that time / a plain sequential read of the same file, in turns, and
// cpu_judge_to_read the same on thread CPU time (steadier on a busy machine).
void BM_WalJudgeCraftedTail(benchmark::State& state) {
  using storage::wal::WalFrame;
  constexpr std::uint64_t kFile = std::uint64_t{64} << 20;
  BenchDir dir;
  const auto path = dir.path / "graph.wal";
  {
    auto wal = Wal::open(path, {});
    if (!wal || !wal->append(std::vector<std::byte>(100, std::byte{7}))) std::abort();
  }
  std::vector<std::byte> tail(kFile - std::filesystem::file_size(path));
  std::mt19937 random(5);
  for (std::uint64_t at = 0; at + WalFrame::kHeaderSize <= tail.size(); at += WalFrame::kHeaderSize) {
    const auto crc = static_cast<std::uint32_t>(random());
    const WalFrame frame = at == 0 ? WalFrame{2, crc, static_cast<std::uint32_t>(tail.size())}
                                   : WalFrame{3, crc, static_cast<std::uint32_t>(kFile / 2)};
    const auto header = storage::wal::encode_frame_header(frame);
    std::memcpy(tail.data() + at, header.data(), header.size());
  }
  RawAppendFile(path).write_fsync(tail);
  storage::wal::PassThroughCipher cipher;
  const auto read = [&] {
    return storage::wal::read_log_up_to(
        path, std::numeric_limits<std::uint64_t>::max(), {}, cipher,
        [](std::uint64_t, std::vector<std::byte>) -> std::expected<void, storage::wal::WalError> { return {}; });
  };
  sequential_read_ns(path);  // both measurements start from a warm page cache
  double base_ns = 0;
  double ours_ns = 0;
  double base_cpu_ns = 0;
  double ours_cpu_ns = 0;
  for (auto _ : state) {
    const double cpu0 = thread_cpu_ns();
    base_ns += sequential_read_ns(path);
    const double cpu1 = thread_cpu_ns();
    base_cpu_ns += cpu1 - cpu0;
    const auto t0 = Clock::now();
    auto last = read();
    ours_ns += ns_since(t0);
    ours_cpu_ns += thread_cpu_ns() - cpu1;
    if (!last || *last != 1) std::abort();  // the one frame, and the tail judged torn
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["baseline_ns"] = base_ns / n;
  state.counters["judge_ns"] = ours_ns / n;
  state.counters["judge_to_read"] = ours_ns / base_ns;
  state.counters["cpu_judge_to_read"] = ours_cpu_ns / base_cpu_ns;
}
BENCHMARK(BM_WalJudgeCraftedTail)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

// A chunk node as ingestion commits it: a 1000-byte text, 12 properties and an embedding of `dims`
// floats (768 as ingestion makes them; 0 leaves the vector index out of the measurement).
core::model::Node chunk_node(std::uint64_t id, std::size_t dims) {
  static const std::string text = [] {
    std::string t;
    while (t.size() < 1000) t += "the quick brown fox jumps over the lazy dog ";
    t.resize(1000);
    return t;
  }();
  core::model::Node node{id, {}, text, {}};
  if (dims > 0) node.embedding = core::hashing::hash_embedding(text + std::to_string(id), "m", dims);
  for (int p = 0; p < 12; ++p) node.properties["property_" + std::to_string(p)] = "value number " + std::to_string(p * id);
  return node;
}

std::vector<storage::graph::GraphMutation> chunk_batch(std::uint64_t first_id, std::size_t dims) {
  std::vector<storage::graph::GraphMutation> batch;
  for (std::uint64_t id = first_id; id < first_id + 10; ++id) {
    batch.push_back(storage::graph::GraphMutation{storage::wal::PutNode{chunk_node(id, dims)}});
  }
  return batch;
}

std::vector<std::byte> batch_payload(const std::vector<storage::graph::GraphMutation>& batch) {
  auto payload = WalEntry{storage::wal::Batch{storage::repo::transaction::to_ops(batch)}}.encode();
  if (!payload) std::abort();
  return *payload;
}

// The bytes of a node's text, embedding and properties.
std::size_t raw_node_bytes(const core::model::Node& node) {
  std::size_t bytes = node.text.size() + node.embedding.size() * sizeof(float);
  for (const auto& [key, value] : node.properties) bytes += key.size() + value.size();
  return bytes;
}

// Bytes the allocator has handed out and not taken back, over all its arenas. Read from the
// allocator's own books, so that counting costs nothing while an open's threads allocate.
double heap_in_use() {
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
}

// Resident memory of the process, from /proc/self/statm.
double resident_bytes() {
  long pages_total = 0;
  long pages_resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages_total, &pages_resident) != 2) pages_resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(pages_resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

storage::repo::RepositoryOptions repository_options(const std::filesystem::path& dir) {
  return storage::repo::RepositoryOptions::create(dir / "graph.wal", dir / "snapshots");
}

// Opens the store in `dir` and closes it once the index built from its log has taken over, so that
// the close writes the index file (a close during the build would stop it and write none).
void write_index_file_by_open(const std::filesystem::path& dir) {
  auto opened = storage::repo::Repository::open(repository_options(dir));
  if (!opened) std::abort();
  (*opened)->wait_for_index_build();
}

// Each commit of 10 new chunk nodes is followed by one bare write + fsync of a frame of the same
// size to another file in the same directory. Batches are built before the timed loop. The commit
// also rewrites the snapshot catalog (synced) and adds the vectors to the index; dims 0 leaves the
// index out, so the two runs together show what each part costs.
void BM_RepositoryCommitAlways(benchmark::State& state) {
  BenchDir dir;
  const auto dims = static_cast<std::size_t>(state.range(0));
  constexpr std::uint64_t kCommits = 300;
  std::vector<std::vector<storage::graph::GraphMutation>> batches;
  for (std::uint64_t i = 0; i < kCommits; ++i) batches.push_back(chunk_batch(1 + 10 * i, dims));
  const std::vector<std::byte> frame(16 + batch_payload(batches[0]).size(), std::byte{0x5A});
  const RawAppendFile raw(dir.path / "raw.bin");
  auto repo = storage::repo::Repository::open(repository_options(dir.path));
  if (!repo) std::abort();
  double base_ns = 0;
  double ours_ns = 0;
  std::size_t next = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!(*repo)->commit(batches.at(next++), {})) std::abort();
    ours_ns += ns_since(t0);
    t0 = Clock::now();
    raw.write_fsync(frame);
    base_ns += ns_since(t0);
  }
  report_against_raw_fsync(state, ours_ns, base_ns);
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
}
BENCHMARK(BM_RepositoryCommitAlways)
    ->ArgNames({"dims"})
    ->Arg(768)
    ->Arg(0)
    ->Iterations(300)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// A data directory whose log holds `frames` one-record frames and whose catalog names every one of
// them (lsns 0 to `frames`, one millisecond apart), as a store that has committed that often has.
void write_store_with_history(const std::filesystem::path& dir, std::uint64_t frames) {
  auto wal = Wal::open(dir / "graph.wal", {storage::wal::SyncPolicy{storage::wal::SyncPolicy::EveryN{10'000}}});
  if (!wal) std::abort();
  std::vector<storage::snapshot::SnapshotCatalogEntry> entries;
  entries.reserve(frames + 1);
  const std::uint64_t start_ms = storage::snapshot::now_ms() - frames - 1;
  entries.push_back({storage::snapshot::format_snapshot_id(0), 0, start_ms});
  for (std::uint64_t i = 1; i <= frames; ++i) {
    const WalEntry entry{storage::wal::Batch{{storage::wal::GraphOp{
        storage::wal::RecordIdempotency{"history-" + std::to_string(i), {i}}}}}};
    auto payload = entry.encode();
    if (!payload || !wal->append(*payload)) std::abort();
    entries.push_back({storage::snapshot::format_snapshot_id(i), i, start_ms + i});
  }
  if (!wal->sync()) std::abort();
  storage::snapshot::SnapshotCatalog catalog(storage::snapshot::catalog_path(dir / "graph.wal"), std::move(entries));
  if (!catalog.persist()) std::abort();
}

// Commits of 10 chunk nodes without embeddings on a store whose catalog already names 100,000
// positions and on an empty store, in turns, each followed by one bare write + fsync of a frame of
// the same size: ratio_to_raw_fsync of the store with history, the same for the empty store, and
// ratio_to_empty_store = the first / the second (1.0 = the history costs nothing per commit).
void BM_RepositoryCommitWithCatalogHistory(benchmark::State& state) {
  constexpr std::uint64_t kHistory = 100'000;
  BenchDir history_dir;
  BenchDir empty_dir;
  write_store_with_history(history_dir.path, kHistory);
  auto with_history = storage::repo::Repository::open(repository_options(history_dir.path));
  auto empty = storage::repo::Repository::open(repository_options(empty_dir.path));
  if (!with_history || !empty) std::abort();
  std::vector<std::vector<storage::graph::GraphMutation>> batches;
  const auto iterations = static_cast<std::uint64_t>(state.max_iterations);
  for (std::uint64_t i = 0; i < iterations; ++i) batches.push_back(chunk_batch(1 + 10 * i, 0));
  const std::vector<std::byte> frame(16 + batch_payload(batches[0]).size(), std::byte{0x5A});
  const RawAppendFile raw(history_dir.path / "raw.bin");
  double history_ns = 0;
  double empty_ns = 0;
  double base_ns = 0;
  double history_cpu_ns = 0;
  double empty_cpu_ns = 0;
  std::size_t next = 0;
  for (auto _ : state) {
    const auto& batch = batches.at(next++);
    auto t0 = Clock::now();
    double c0 = thread_cpu_ns();
    if (!(*with_history)->commit(batch, {})) std::abort();
    history_cpu_ns += thread_cpu_ns() - c0;
    history_ns += ns_since(t0);
    t0 = Clock::now();
    raw.write_fsync(frame);
    base_ns += ns_since(t0);
    t0 = Clock::now();
    c0 = thread_cpu_ns();
    if (!(*empty)->commit(batch, {})) std::abort();
    empty_cpu_ns += thread_cpu_ns() - c0;
    empty_ns += ns_since(t0);
    t0 = Clock::now();
    raw.write_fsync(frame);
    base_ns += ns_since(t0);
  }
  base_ns /= 2;
  report_against_raw_fsync(state, history_ns, base_ns);
  state.counters["empty_ours_ns"] = empty_ns / static_cast<double>(state.iterations());
  state.counters["empty_ratio_to_raw_fsync"] = base_ns / empty_ns;
  state.counters["ratio_to_empty_store"] = empty_ns / history_ns;
  // The same on the committing thread's CPU time, which the disk's other load does not inflate.
  state.counters["cpu_ratio_to_empty_store"] = empty_cpu_ns / history_cpu_ns;
  state.counters["catalog_entries"] = static_cast<double>(kHistory + 1);
}
BENCHMARK(BM_RepositoryCommitWithCatalogHistory)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A directory holding a log of `nodes` chunk nodes of `dims` floats in batches of 10, written once
// per process and shape; `raw_bytes` receives the raw size of its node data.
std::filesystem::path chunk_log_dir(std::uint64_t nodes, std::size_t dims, std::size_t& raw_bytes) {
  static std::map<std::pair<std::uint64_t, std::size_t>, std::pair<BenchDir, std::size_t>> logs;
  auto [it, fresh] = logs.try_emplace({nodes, dims});
  auto& [dir, raw] = it->second;
  if (fresh) {
    auto wal = Wal::open(dir.path / "graph.wal", {storage::wal::SyncPolicy{storage::wal::SyncPolicy::EveryN{1000}}});
    if (!wal) std::abort();
    for (std::uint64_t first = 1; first <= nodes; first += 10) {
      const auto batch = chunk_batch(first, dims);
      for (const auto& m : batch) raw += raw_node_bytes(std::get<storage::wal::PutNode>(m.body).node);
      if (!wal->append(batch_payload(batch))) std::abort();
    }
    if (!wal->sync()) std::abort();
  }
  raw_bytes = raw;
  return dir.path;
}

// The background build of an open without the index file against a bare usearch index_dense
// given the same vectors on the same threads (reserved once, then one add per vector from each of
// as many threads as HnswIndex uses): build_ms, bare_build_ms, build_to_bare; unreachable and
// bare_unreachable count the vectors a search for themselves (10 results) does not find. Then the
// store is closed, which writes the index file, and opened again with it: no_file_to_file is the
// open without the file over the open with it, and file_check_ms what comparing the loaded index
// with the log's vectors costs of the latter.
void report_background_build(benchmark::State& state, const std::filesystem::path& dir, std::uint64_t nodes,
                             std::size_t dims, double open_ns,
                             std::unique_ptr<storage::repo::Repository> repo, Clock::time_point opened) {
  namespace us = unum::usearch;
  repo->wait_for_index_build();
  const double build_ns = ns_since(opened);
  std::vector<core::model::Node> chunks;
  chunks.reserve(nodes);
  for (std::uint64_t id = 1; id <= nodes; ++id) chunks.push_back(chunk_node(id, dims));
  const std::size_t threads = std::min<std::size_t>(
      std::max<std::size_t>(1, std::thread::hardware_concurrency()),
      std::clamp<std::size_t>(std::thread::hardware_concurrency(), 4, storage::index::hnsw::HnswIndex::kMaxSearchSlots));
  // Searches each vector for itself on `threads` threads; `search(id, vector)` says whether found.
  const auto count_unreachable = [&](const auto& found) {
    std::atomic<std::uint64_t> missed{0};
    std::atomic<std::uint64_t> next{0};
    std::vector<std::jthread> workers;
    for (std::size_t t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (std::uint64_t i = next++; i < nodes; i = next++) {
          if (!found(chunks[i].id, chunks[i].embedding, t)) ++missed;
        }
      });
    }
    workers.clear();
    return static_cast<double>(missed.load());
  };

  state.counters["unreachable"] = count_unreachable([&](std::uint64_t id, std::span<const float> v, std::size_t) {
    for (const auto& [hit, score] : repo->search_with_session(v, 10, nullptr)) {
      if (hit == id) return true;
    }
    return false;
  });
  repo.reset();  // the close writes the index file

  double bare_ns = 0;
  {
    const us::metric_punned_t metric = storage::index::hnsw::usearch_cosine_metric(dims);
    us::index_dense_config_t config(16, 128, 64);
    config.multi = false;
    auto made = us::index_dense_t::make(metric, config);
    if (!made) std::abort();
    us::index_dense_t bare = std::move(made.index);
    const auto t0 = Clock::now();
    if (!bare.try_reserve(us::index_limits_t(nodes, threads))) std::abort();
    std::atomic<std::uint64_t> next{0};
    {
      std::vector<std::jthread> workers;
      for (std::size_t t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
          for (std::uint64_t i = next++; i < nodes; i = next++) {
            if (!bare.add(chunks[i].id, chunks[i].embedding.data(), t)) std::abort();
          }
        });
      }
    }
    bare_ns = ns_since(t0);
    state.counters["bare_unreachable"] = count_unreachable([&](std::uint64_t id, std::span<const float> v, std::size_t t) {
      auto result = bare.search(v.data(), 10, t);
      for (std::size_t j = 0; j < result.size(); ++j) {
        if (static_cast<std::uint64_t>(result[j].member.key) == id) return true;
      }
      return false;
    });
  }

  if (!std::filesystem::exists(dir / "graph.hnsw")) std::abort();
  sequential_read_ns(dir / "graph.hnsw");
  const auto t0 = Clock::now();
  auto with_file = storage::repo::Repository::open(repository_options(dir));
  const double with_file_ns = ns_since(t0);
  if (!with_file || (*with_file)->index_building()) std::abort();
  // What the open with the file spent on comparing the loaded index with the log's vectors.
  with_file->reset();
  auto loaded = storage::index::hnsw::read_index_file(dir / "graph.hnsw");
  if (!loaded) std::abort();
  std::vector<std::pair<std::uint64_t, std::span<const float>>> vectors;
  for (const auto& node : chunks) vectors.emplace_back(node.id, node.embedding);
  const auto c0 = Clock::now();
  if (!loaded->index->holds_exactly(vectors)) std::abort();
  state.counters["file_check_ms"] = ns_since(c0) / 1e6;
  state.counters["open_ms"] = open_ns / 1e6;
  state.counters["build_ms"] = build_ns / 1e6;
  state.counters["bare_build_ms"] = bare_ns / 1e6;
  state.counters["build_to_bare"] = build_ns / bare_ns;
  state.counters["open_with_file_ms"] = with_file_ns / 1e6;
  state.counters["no_file_to_file"] = open_ns / with_file_ns;
}

// Opens the repository on the log (no snapshot files): the log scan, the replay with its decoding
// and apply, the vector index loaded from its file (file:1, written by a close before the timed
// loop) or left to its background build (file:0, the file removed before each open), the catalog.
// The baseline is a plain read of the log and, with file:1, of the index file. Also reports the
// memory the open graph holds: resident_mb (process resident set growth), heap_mb (live heap
// allocated by the open; with file:0 before the index is built), both against raw_node_mb. With
// file:0 and vectors, also what report_background_build measures.
void BM_RepositoryOpen(benchmark::State& state) {
  const auto nodes = static_cast<std::uint64_t>(state.range(0));
  const auto dims = static_cast<std::size_t>(state.range(1));
  const bool with_file = state.range(2) != 0;
  std::size_t raw_bytes = 0;
  const auto dir = chunk_log_dir(nodes, dims, raw_bytes);
  const auto log = dir / "graph.wal";
  const auto index_file = dir / "graph.hnsw";
  if (with_file && dims > 0 && !std::filesystem::exists(index_file)) {
    write_index_file_by_open(dir);
  }
  if (with_file && dims > 0 && !std::filesystem::exists(index_file)) std::abort();
  sequential_read_ns(log);  // both measurements start from a warm page cache
  if (with_file && dims > 0) sequential_read_ns(index_file);
  double base_ns = 0;
  double ours_ns = 0;
  double resident = 0;
  double heap = 0;
  std::unique_ptr<storage::repo::Repository> last;
  Clock::time_point opened;
  for (auto _ : state) {
    if (!with_file) std::filesystem::remove(index_file);
    base_ns += sequential_read_ns(log);
    if (with_file && dims > 0) base_ns += sequential_read_ns(index_file);
    ::malloc_trim(0);
    const double resident_before = resident_bytes();
    const double heap_before = heap_in_use();
    const auto t0 = Clock::now();
    auto repo = storage::repo::Repository::open(repository_options(dir));
    ours_ns += ns_since(t0);
    opened = Clock::now();
    if (!repo || (*repo)->sorted_node_ids().size() != nodes) std::abort();
    resident = resident_bytes() - resident_before;
    heap = heap_in_use() - heap_before;
    last = std::move(*repo);
  }
  state.counters["baseline_ns"] = base_ns / static_cast<double>(state.iterations());
  state.counters["ratio_to_read"] = base_ns / ours_ns;
  state.counters["file_mb"] = static_cast<double>(std::filesystem::file_size(log)) / (1 << 20);
  state.counters["raw_node_mb"] = static_cast<double>(raw_bytes) / (1 << 20);
  state.counters["resident_mb"] = resident / (1 << 20);
  state.counters["heap_mb"] = heap / (1 << 20);
  state.counters["resident_to_raw"] = resident / static_cast<double>(raw_bytes);
  if (!with_file && dims > 0) {
    report_background_build(state, dir, nodes, dims, ours_ns / static_cast<double>(state.iterations()),
                            std::move(last), opened);
    std::filesystem::remove(index_file);
  }
}
BENCHMARK(BM_RepositoryOpen)
    ->ArgNames({"nodes", "dims", "file"})
    ->Args({100'000, 768, 0})
    ->Args({100'000, 768, 1})
    ->Args({100'000, 0, 0})
    ->Args({10'000, 768, 0})
    ->Args({10'000, 768, 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A directory written as the server's ingests write it: `nodes` frames of one chunk node each
// (a 100-byte text, a 768-float embedding, three properties) with the two idempotency records of
// an ingest (a 64-digit content key and a client key), and the vector index file a close leaves.
// Written once per process; `raw_bytes` receives the raw size of the node data.
std::filesystem::path ingested_dir(std::uint64_t nodes, std::size_t& raw_bytes) {
  static std::map<std::uint64_t, std::pair<BenchDir, std::size_t>> dirs;
  auto [it, fresh] = dirs.try_emplace(nodes);
  auto& [dir, raw] = it->second;
  if (fresh) {
    {
      auto wal = Wal::open(dir.path / "graph.wal", {storage::wal::SyncPolicy{storage::wal::SyncPolicy::EveryN{1000}}});
      if (!wal) std::abort();
      for (std::uint64_t id = 1; id <= nodes; ++id) {
        std::string text = "Document " + std::to_string(id) + " tells of the quick brown fox and the lazy dog.";
        text.resize(100, '.');
        core::model::Node node{id, core::hashing::hash_embedding(text, "m", 768), text,
                               {{"content_hash", std::string(64, 'a')}, {"chunk_index", "0"}, {"tenant", "bench"}}};
        raw += raw_node_bytes(node);
        std::vector<storage::wal::GraphOp> ops = storage::repo::transaction::to_ops(
            std::vector<storage::graph::GraphMutation>{{storage::wal::PutNode{std::move(node)}}});
        char key[65];
        std::snprintf(key, sizeof key, "%064llx", static_cast<unsigned long long>(id * 0x9E3779B97F4A7C15ULL));
        const std::vector<storage::repo::transaction::IdempotencyRecord> records{{key, {id}},
                                                                                  {"bench-" + std::to_string(id), {id}}};
        storage::repo::transaction::idempotency_ops(records, ops);
        auto payload = WalEntry{storage::wal::Batch{std::move(ops)}}.encode();
        if (!payload || !wal->append(*payload)) std::abort();
      }
      if (!wal->sync()) std::abort();
    }
    write_index_file_by_open(dir.path);
  }
  raw_bytes = raw;
  return dir.path;
}

// Opens a store written by ingests of one chunk each (ingested_dir), with its index file: the
// open the server makes at start-up. Baseline: a plain read of the log and the index file.
void BM_RepositoryOpenIngested(benchmark::State& state) {
  const auto nodes = static_cast<std::uint64_t>(state.range(0));
  std::size_t raw_bytes = 0;
  const auto dir = ingested_dir(nodes, raw_bytes);
  const auto log = dir / "graph.wal";
  const auto index_file = dir / "graph.hnsw";
  if (!std::filesystem::exists(index_file)) std::abort();
  double base_ns = 0;
  double ours_ns = 0;
  for (auto _ : state) {
    base_ns += sequential_read_ns(log) + sequential_read_ns(index_file);
    const auto t0 = Clock::now();
    auto repo = storage::repo::Repository::open(repository_options(dir));
    ours_ns += ns_since(t0);
    if (!repo || (*repo)->sorted_node_ids().size() != nodes) std::abort();
  }
  state.counters["baseline_ns"] = base_ns / static_cast<double>(state.iterations());
  state.counters["ratio_to_read"] = base_ns / ours_ns;
  state.counters["raw_node_mb"] = static_cast<double>(raw_bytes) / (1 << 20);
}
BENCHMARK(BM_RepositoryOpenIngested)
    ->ArgNames({"nodes"})
    ->Arg(100'000)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Opens the store, then builds the read view at its latest snapshot id: the live graph stands at
// that id, so the view is a copy of it (its vector index is built only when searched). Beside it
// the view one frame earlier, which reads the log's durable part through its own handle and
// decodes and applies every frame but the last, as the open does after its scan. Each iteration
// times all three on the same files; live_to_replay = replayed view time / live view time.
void BM_ViewAtLatestSnapshot(benchmark::State& state) {
  const auto nodes = static_cast<std::uint64_t>(state.range(0));
  const auto dims = static_cast<std::size_t>(state.range(1));
  std::size_t raw_bytes = 0;
  const auto dir = chunk_log_dir(nodes, dims, raw_bytes);
  sequential_read_ns(dir / "graph.wal");  // both measurements start from a warm page cache
  double open_ns = 0;
  double view_ns = 0;
  double replay_ns = 0;
  double open_cpu_ns = 0;
  double view_cpu_ns = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    double c0 = thread_cpu_ns();
    auto repo = storage::repo::Repository::open(repository_options(dir));
    open_cpu_ns += thread_cpu_ns() - c0;
    open_ns += ns_since(t0);
    if (!repo) std::abort();
    const std::string id = (*repo)->current_snapshot_id();
    t0 = Clock::now();
    c0 = thread_cpu_ns();
    auto view = (*repo)->view_at_snapshot(id);
    view_cpu_ns += thread_cpu_ns() - c0;
    view_ns += ns_since(t0);
    if (!view || view->nodes().size() != nodes) std::abort();
    const auto lsn = storage::snapshot::parse_snapshot_id(id);
    if (!lsn || *lsn == 0) std::abort();
    t0 = Clock::now();
    auto replayed = (*repo)->view_at_snapshot(storage::snapshot::format_snapshot_id(*lsn - 1));
    replay_ns += ns_since(t0);
    if (!replayed) std::abort();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["open_ms"] = open_ns / n / 1e6;
  state.counters["view_ms"] = view_ns / n / 1e6;
  state.counters["replay_ms"] = replay_ns / n / 1e6;
  state.counters["live_to_replay"] = replay_ns / view_ns;
  state.counters["ratio_to_open"] = open_ns / view_ns;
  // The same ratio on the thread's CPU time, which other load on the machine does not inflate.
  state.counters["cpu_ratio_to_open"] = open_cpu_ns / view_cpu_ns;
}
// With 768-float embeddings both sides are mostly the vector index build (minutes each), so one
// round; without, the log and apply costs alone, over a few rounds.
BENCHMARK(BM_ViewAtLatestSnapshot)
    ->ArgNames({"nodes", "dims"})
    ->Args({100'000, 768})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ViewAtLatestSnapshot)
    ->ArgNames({"nodes", "dims"})
    ->Args({10'000, 0})
    ->Args({100'000, 0})
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Read views at the snapshot id before the last commit of 100,000 chunk nodes with 768-float
// embeddings and of the same nodes without: past positions, replayed from the log. A view builds no
// vector index, so the embeddings should cost only their decoding: unsearched_to_plain = view time
// with embeddings / view time without (1.0: the vectors cost nothing). The view's first search
// compares its vectors exactly: first_search_to_view = first search time / view time. Also what a
// view counts against the query engine's view cache (GraphView::memory_bytes): view_mb for the
// past view, live_view_mb for a view taken from the live graph at the current position.
void BM_ViewUnsearched(benchmark::State& state) {
  constexpr std::uint64_t kNodes = 100'000;
  constexpr std::uint64_t kPastNodes = kNodes - 10;  // the last commit put 10
  std::size_t raw_bytes = 0;
  const auto with_dir = chunk_log_dir(kNodes, 768, raw_bytes);
  const auto plain_dir = chunk_log_dir(kNodes, 0, raw_bytes);
  auto with = storage::repo::Repository::open(repository_options(with_dir));
  auto plain = storage::repo::Repository::open(repository_options(plain_dir));
  if (!with || !plain) std::abort();
  // The views are measured alone, not beside the index builds of the two opens.
  (*with)->wait_for_index_build();
  (*plain)->wait_for_index_build();
  const auto past_id = [](const storage::repo::Repository& repo) {
    const auto current = storage::snapshot::parse_snapshot_id(repo.current_snapshot_id());
    if (!current || *current < 2) std::abort();
    return storage::snapshot::format_snapshot_id(*current - 1);
  };
  double with_ns = 0;
  double plain_ns = 0;
  double search_ns = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto view = (*with)->view_at_snapshot(past_id(**with));
    with_ns += ns_since(t0);
    if (!view || view->nodes().size() != kPastNodes) std::abort();
    t0 = Clock::now();
    auto plain_view = (*plain)->view_at_snapshot(past_id(**plain));
    plain_ns += ns_since(t0);
    if (!plain_view || plain_view->nodes().size() != kPastNodes) std::abort();
    t0 = Clock::now();
    const auto hits = view->search_with_session(view->nodes().begin()->second.embedding, 10, nullptr);
    search_ns += ns_since(t0);
    if (hits.size() != 10) std::abort();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["view_ms"] = with_ns / n / 1e6;
  state.counters["plain_view_ms"] = plain_ns / n / 1e6;
  state.counters["first_search_ms"] = search_ns / n / 1e6;
  state.counters["unsearched_to_plain"] = with_ns / plain_ns;
  state.counters["first_search_to_view"] = search_ns / with_ns;
  const auto live_view = (*with)->view_at_snapshot((*with)->current_snapshot_id());
  const auto past_view = (*with)->view_at_snapshot(past_id(**with));
  if (!live_view || !past_view) std::abort();
  state.counters["view_mb"] = static_cast<double>(past_view->memory_bytes()) / 1e6;
  state.counters["live_view_mb"] = static_cast<double>(live_view->memory_bytes()) / 1e6;
}
BENCHMARK(BM_ViewUnsearched)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// A graph of `nodes` nodes and `edges` distinct directed entries with weights 1 to 4: nodes sit in
// groups of 100, and four of five entries stay inside their group, as extracted mentions tend to.
storage::graph::Adjacency grouped_graph(std::uint64_t nodes, std::size_t edges) {
  std::mt19937_64 random(42);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
  while (pairs.size() < edges) {
    while (pairs.size() < edges + edges / 20) {
      const std::uint64_t source = random() % nodes;
      const std::uint64_t target = random() % 5 != 0 ? (source / 100) * 100 + random() % 100 : random() % nodes;
      pairs.emplace_back(source + 1, std::min(target, nodes - 1) + 1);
    }
    std::ranges::sort(pairs);
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  }
  std::shuffle(pairs.begin(), pairs.end(), random);
  pairs.resize(edges);
  storage::graph::Adjacency adjacency;
  for (const auto& [source, target] : pairs) {
    adjacency.upsert(source, target, "mentions", static_cast<float>(random() % 4 + 1));
  }
  return adjacency;
}

// Labels a community with its level, id and size, as the runtime's summarizer does.
class SizeSummarizer final : public storage::community::CommunitySummarizer {
 public:
  std::string summarize(std::uint64_t level, std::uint64_t id, std::span<const std::uint64_t> members,
                        std::span<const std::uint64_t>) const override {
    return "L" + std::to_string(level) + "-C" + std::to_string(id) + ": " + std::to_string(members.size()) + " nodes";
  }
};

// One detection with three levels, on one thread. The first run also counts the heap it holds.
void BM_CommunityDetect100kNodes500kEdges(benchmark::State& state) {
  storage::community::CommunityDetector detector(grouped_graph(100'000, 500'000));
  const SizeSummarizer summarizer;
  g_heap_now = 0;
  g_heap_peak = 0;
  g_counting = true;
  detector.detect(3, summarizer);
  g_counting = false;
  for (auto _ : state) detector.detect(3, summarizer);
  state.counters["peak_mb"] = static_cast<double>(g_heap_peak.load()) / (1 << 20);
  state.counters["levels"] = static_cast<double>(detector.levels().size());
  state.counters["communities_l0"] = static_cast<double>(detector.levels().front().communities.size());
  state.counters["communities_top"] = static_cast<double>(detector.levels().back().communities.size());
}
BENCHMARK(BM_CommunityDetect100kNodes500kEdges)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

// Vector index: HnswIndex against a bare usearch index_dense with the same configuration (cosine,
// f32, connectivity 16, expansion 128 / 64), in the same run on the same data. The bare index is
// driven exactly as HnswIndex drives it (the same reservations, 64 and then doubling, and the same
// thread slots), so both build the same graph and the ratio shows only what the wrapper adds.
// Insert and search use the system's own vectors, hash embeddings of distinct texts; recall is also
// measured on standard normal vectors, the hardest case for an HNSW graph.
namespace {
namespace vector_index {

namespace us = unum::usearch;
using storage::index::hnsw::HnswIndex;

constexpr std::size_t kDimensions = 768;
constexpr std::size_t kInsertCount = 100'000;
constexpr std::size_t kQueryCount = 1'000;
constexpr std::size_t kRecallCount = 10'000;
constexpr std::size_t kTopK = 10;

// Row-major vectors of kDimensions values.
struct Vectors {
  std::size_t count = 0;
  std::vector<float> data;
  std::span<const float> at(std::size_t i) const { return {data.data() + i * kDimensions, kDimensions}; }
};

enum class Data : std::uint8_t { HashEmbedding, Gaussian };

Vectors make_gaussian(std::size_t count, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  Vectors v{count, std::vector<float>(count * kDimensions)};
  for (float& x : v.data) x = normal(rng);
  return v;
}

Vectors make_hash_embeddings(std::size_t count, std::string_view prefix) {
  Vectors v{count, {}};
  v.data.reserve(count * kDimensions);
  for (std::size_t i = 0; i < count; ++i) {
    const auto e = core::hashing::hash_embedding(std::string(prefix) + std::to_string(i), "embedding-default-v1",
                                                 kDimensions);
    v.data.insert(v.data.end(), e.begin(), e.end());
  }
  return v;
}

const Vectors& base_vectors(Data data) {
  static const Vectors hashed = make_hash_embeddings(kInsertCount, "chunk ");
  static const Vectors gaussian = make_gaussian(kRecallCount, 1);
  return data == Data::HashEmbedding ? hashed : gaussian;
}

const Vectors& query_vectors(Data data) {
  static const Vectors hashed = make_hash_embeddings(kQueryCount, "query ");
  static const Vectors gaussian = make_gaussian(kQueryCount, 2);
  return data == Data::HashEmbedding ? hashed : gaussian;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A bare index grown the way HnswIndex grows its own.
class BareIndex {
 public:
  BareIndex() {
    const us::metric_punned_t metric = storage::index::hnsw::usearch_cosine_metric(kDimensions);
    us::index_dense_config_t config(16, 128, 64);
    config.multi = false;
    auto state = us::index_dense_t::make(metric, config);
    if (!state) std::abort();
    index_ = std::move(state.index);
  }
  void add(std::uint64_t key, std::span<const float> v) {
    if (index_.capacity() < index_.size() + 1) {
      const std::size_t want = std::max<std::size_t>(64, 2 * (index_.size() + 1));
      if (!index_.try_reserve(us::index_limits_t(want, slots_))) std::abort();
    }
    if (!index_.add(key, v.data())) std::abort();
  }
  const us::index_dense_t& native() const { return index_; }

 private:
  const std::size_t slots_ =
      std::clamp<std::size_t>(std::thread::hardware_concurrency(), 4, HnswIndex::kMaxSearchSlots);
  us::index_dense_t index_;
};

// The two 100,000-vector indexes, built by the insert benchmark (or on first use) and searched
// by the search benchmark.
struct Built {
  std::unique_ptr<HnswIndex> ours;
  std::unique_ptr<BareIndex> bare;
};
Built& built() {
  static Built b;
  return b;
}

double build_bare(const Vectors& v) {
  const auto t0 = Clock::now();
  built().bare = std::make_unique<BareIndex>();
  for (std::size_t i = 0; i < v.count; ++i) built().bare->add(i, v.at(i));
  return seconds_since(t0);
}

double build_ours(const Vectors& v) {
  const auto t0 = Clock::now();
  built().ours = std::make_unique<HnswIndex>();
  for (std::size_t i = 0; i < v.count; ++i) built().ours->insert(i, v.at(i));
  return seconds_since(t0);
}

// Insert of 100,000 vectors, one after another on one thread.
void BM_HnswInsert100k(benchmark::State& state) {
  const Vectors& v = base_vectors(Data::HashEmbedding);
  for (auto _ : state) {
    built() = Built{};
    const double bare_s = build_bare(v);
    const double ours_s = build_ours(v);
    state.SetIterationTime(ours_s);
    state.counters["ns_per_insert"] = ours_s * 1e9 / static_cast<double>(v.count);
    state.counters["baseline_ns"] = bare_s * 1e9 / static_cast<double>(v.count);
    state.counters["ratio_to_bare_usearch"] = bare_s / ours_s;
    if (built().ours->len() != v.count) state.SkipWithError("not every vector was stored");
  }
}
BENCHMARK(BM_HnswInsert100k)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Top-10 search of 1,000 queries over the 100,000 vectors, bare and ours in turn; the order
// alternates, so that neither side always finds the caches warmed by the other.
void BM_HnswSearchTop10(benchmark::State& state) {
  if (!built().ours) {
    build_bare(base_vectors(Data::HashEmbedding));
    build_ours(base_vectors(Data::HashEmbedding));
  }
  const Vectors& q = query_vectors(Data::HashEmbedding);
  const HnswIndex& ours = *built().ours;
  const us::index_dense_t& bare = built().bare->native();
  const auto run_bare = [&] {
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < q.count; ++i) {
      std::uint64_t keys[kTopK];
      float distances[kTopK];
      auto result = bare.search(q.at(i).data(), kTopK);
      benchmark::DoNotOptimize(result.dump_to(keys, distances));
      benchmark::DoNotOptimize(keys);
    }
    return seconds_since(t0);
  };
  const auto run_ours = [&] {
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < q.count; ++i) benchmark::DoNotOptimize(ours.search(q.at(i), kTopK));
    return seconds_since(t0);
  };
  double bare_total = 0.0;
  double ours_total = 0.0;
  bool bare_first = true;
  for (auto _ : state) {
    double ours_s = 0.0;
    if (bare_first) {
      bare_total += run_bare();
      ours_s = run_ours();
    } else {
      ours_s = run_ours();
      bare_total += run_bare();
    }
    bare_first = !bare_first;
    ours_total += ours_s;
    state.SetIterationTime(ours_s);
  }
  const auto searches = static_cast<double>(state.iterations() * q.count);
  state.counters["ns_per_search"] = ours_total * 1e9 / searches;
  state.counters["baseline_ns"] = bare_total * 1e9 / searches;
  state.counters["ratio_to_bare_usearch"] = bare_total / ours_total;
}
BENCHMARK(BM_HnswSearchTop10)->Iterations(6)->UseManualTime()->Unit(benchmark::kMillisecond);

// Top-10 search among a tenant's ids (HnswIndex::search_among) over 100,000 vectors added in one
// batch, for tenants of 1 to 30,000 ids spread evenly over them, 200 queries an iteration:
// ns_per_search, and among_to_all = its time / a plain top-10 search's of the same queries.
void BM_HnswSearchAmong(benchmark::State& state) {
  static const std::unique_ptr<HnswIndex> index = [] {
    auto made = std::make_unique<HnswIndex>();
    const Vectors& v = base_vectors(Data::HashEmbedding);
    std::vector<std::pair<std::uint64_t, std::span<const float>>> items;
    items.reserve(v.count);
    for (std::size_t i = 0; i < v.count; ++i) items.emplace_back(i, v.at(i));
    made->insert_many(items);
    return made;
  }();
  const auto tenant = static_cast<std::size_t>(state.range(0));
  storage::index::hnsw::IdSet ids;
  for (std::size_t i = 0; i < tenant; ++i) ids.insert(i * (kInsertCount / tenant));
  const Vectors& q = query_vectors(Data::HashEmbedding);
  constexpr std::size_t kQueries = 200;
  double among = 0.0;
  double all = 0.0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (std::size_t i = 0; i < kQueries; ++i) benchmark::DoNotOptimize(index->search_among(q.at(i), kTopK, ids));
    const double among_s = seconds_since(t0);
    among += among_s;
    state.SetIterationTime(among_s);
    t0 = Clock::now();
    for (std::size_t i = 0; i < kQueries; ++i) benchmark::DoNotOptimize(index->search(q.at(i), kTopK));
    all += seconds_since(t0);
  }
  state.counters["ns_per_search"] = among * 1e9 / static_cast<double>(state.iterations() * kQueries);
  state.counters["among_to_all"] = among / all;
}
BENCHMARK(BM_HnswSearchAmong)
    ->ArgName("tenant")
    ->Arg(1)
    ->Arg(100)
    ->Arg(1'000)
    ->Arg(3'000)
    ->Arg(10'000)
    ->Arg(30'000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// Share of the exact top 10 (cosine similarity by brute force in double precision) that each
// index returns, over 1,000 queries against 10,000 vectors. A wrong metric or expansion shows as
// a gap between the two, or as a low recall on the hash embeddings.
void BM_HnswRecallAt10(benchmark::State& state) {
  const Data data = static_cast<Data>(state.range(0));
  const Vectors& q = query_vectors(data);
  const Vectors& all = base_vectors(data);
  std::vector<double> norms(kRecallCount);
  for (std::size_t i = 0; i < kRecallCount; ++i) {
    double s = 0.0;
    for (float x : all.at(i)) s += static_cast<double>(x) * x;
    norms[i] = std::sqrt(s);
  }
  HnswIndex ours;
  BareIndex bare;
  for (std::size_t i = 0; i < kRecallCount; ++i) {
    ours.insert(i, all.at(i));
    bare.add(i, all.at(i));
  }

  std::size_t ours_hits = 0;
  std::size_t bare_hits = 0;
  for (auto _ : state) {
    ours_hits = 0;
    bare_hits = 0;
    std::vector<std::pair<double, std::uint64_t>> exact(kRecallCount);
    for (std::size_t qi = 0; qi < q.count; ++qi) {
      const auto query = q.at(qi);
      for (std::size_t i = 0; i < kRecallCount; ++i) {
        const auto v = all.at(i);
        double dot = 0.0;
        for (std::size_t d = 0; d < kDimensions; ++d) dot += static_cast<double>(query[d]) * v[d];
        exact[i] = {-dot / norms[i], i};
      }
      std::partial_sort(exact.begin(), exact.begin() + kTopK, exact.end());
      const auto found = ours.search(query, kTopK);
      auto bare_found = bare.native().search(query.data(), kTopK);
      for (std::size_t k = 0; k < kTopK; ++k) {
        for (const auto& [id, score] : found) ours_hits += id == exact[k].second ? 1 : 0;
        for (std::size_t j = 0; j < bare_found.size(); ++j) {
          bare_hits += bare_found[j].member.key == exact[k].second ? 1 : 0;
        }
      }
    }
  }
  const auto wanted = static_cast<double>(q.count * kTopK);
  state.counters["recall_at_10"] = static_cast<double>(ours_hits) / wanted;
  state.counters["bare_recall_at_10"] = static_cast<double>(bare_hits) / wanted;
}
BENCHMARK(BM_HnswRecallAt10)
    ->ArgName("gaussian")
    ->Arg(static_cast<int>(Data::HashEmbedding))
    ->Arg(static_cast<int>(Data::Gaussian))
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// Search among live nodes after a concurrent build: `live` random vectors and as many expired
// near-copies of the query (the query plus 0.001 * (i + 1) in one coordinate) as the second
// argument says, in `dims` dimensions, added by one insert_many (live first), then the top 1, 10
// and 100 among the live ids (search_among, a filtered graph search at these counts) against the
// exact answer, over kBuilds builds of their own seeds. The descent ends among the near-copies, so
// every live node near the query must stay reachable from them; run it on one CPU (taskset -c 0),
// where the concurrent adds interleave as on a busy machine and the check re-adds the most.
// - collapsed: builds that found half or less of their top 10 (0 wanted);
// - top1_missed: builds whose best live node was not first (at most 1 in 100);
// - worst_recall_at_10, worst_recall_at_100, mean_recall_at_10: over the builds.
void BM_HnswAmongNearCopies(benchmark::State& state) {
  constexpr std::size_t kBuilds = 100;
  const auto live = static_cast<std::size_t>(state.range(0));
  const auto near = static_cast<std::size_t>(state.range(1));
  const auto dims = static_cast<std::size_t>(state.range(2));
  for (auto _ : state) {
    std::size_t collapsed = 0;
    std::size_t top1_missed = 0;
    double worst10 = 1.0;
    double worst100 = 1.0;
    double sum10 = 0.0;
    double build_s = 0.0;
    for (std::size_t b = 0; b < kBuilds; ++b) {
      std::mt19937 rng(static_cast<std::uint32_t>(b + 1));
      std::normal_distribution<float> normal(0.0f, 1.0f);
      const auto random_vector = [&] {
        std::vector<float> v(dims);
        for (float& x : v) x = normal(rng);
        return v;
      };
      const std::vector<float> query = random_vector();
      std::vector<std::vector<float>> vectors;
      for (std::size_t i = 0; i < live; ++i) vectors.push_back(random_vector());
      for (std::size_t i = 0; i < near; ++i) {
        vectors.push_back(query);
        vectors.back()[i % dims] += 0.001f * static_cast<float>(i + 1);
      }
      std::vector<std::pair<std::uint64_t, std::span<const float>>> items;
      storage::index::hnsw::IdSet live_ids;
      for (std::size_t i = 0; i < vectors.size(); ++i) items.emplace_back(i, vectors[i]);
      for (std::size_t i = 0; i < live; ++i) live_ids.insert(i);
      HnswIndex index;
      const auto t0 = Clock::now();
      index.insert_many(items);
      build_s += seconds_since(t0);
      const std::span<const storage::index::exact::IdVector> live_items(items.data(), live);
      const auto recall = [&](std::size_t k) {
        const auto want = storage::index::exact::exact_search(live_items, query, k);
        std::size_t found = 0;
        for (const auto& [id, score] : index.search_among(query, k, live_ids)) {
          found += std::ranges::find(want, id, &storage::index::hnsw::ScoredId::first) != want.end() ? 1 : 0;
        }
        return static_cast<double>(found) / static_cast<double>(want.size());
      };
      const double at1 = recall(1);
      const double at10 = recall(10);
      const double at100 = recall(100);
      collapsed += at10 <= 0.5 ? 1 : 0;
      top1_missed += at1 < 1.0 ? 1 : 0;
      worst10 = std::min(worst10, at10);
      worst100 = std::min(worst100, at100);
      sum10 += at10;
    }
    state.SetIterationTime(build_s);
    state.counters["collapsed"] = static_cast<double>(collapsed);
    state.counters["top1_missed"] = static_cast<double>(top1_missed);
    state.counters["worst_recall_at_10"] = worst10;
    state.counters["worst_recall_at_100"] = worst100;
    state.counters["mean_recall_at_10"] = sum10 / static_cast<double>(kBuilds);
  }
}
BENCHMARK(BM_HnswAmongNearCopies)
    ->ArgNames({"live", "near", "dims"})
    ->Args({1'500, 1'500, 16})
    ->Args({5'000, 1'500, 16})
    ->Args({1'500, 1'500, 384})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// How many of the numbers 0 .. count - 1 `holds` is true of, asked on every hardware thread.
template <typename Holds>
std::size_t count_in_parallel(std::size_t count, const Holds& holds) {
  std::atomic<std::size_t> held{0};
  core::concurrency::parallel_for(core::concurrency::shared_pool(), count,
                                  std::max(1u, std::thread::hardware_concurrency()),
                                  [&](std::size_t i, std::size_t) noexcept {
                                    if (holds(i)) ++held;
                                  });
  return held.load();
}

// A store in which 30% of 100,000 vectors are copies of 10 vectors (a repeated chunk, the same
// note stored again) against the same store without the copies, in one run on one index:
// 70,010 distinct vectors are added (the store without the copies), then the 30,000 copies, then
// 30,000 more distinct vectors, each in batches of 100 as commits add them, ids shuffled.
// - self_recall: the share of the 70,010 distinct vectors whose own top-1 search returns them (for
//   a copied vector, the smallest id holding it); 1.0 is every one.
// - search_to_unique: top-10 search p50 over 1,000 queries with the copies / without them.
// - insert_to_unique: the time to add the 30,000 copies / to add 30,000 distinct vectors.
// - memory_to_unique_plus_ids: the index's bytes with the copies / (its bytes without them + the
//   bytes of the copies' id lists); entries_to_unique: the bytes of its entries (the HNSW graph,
//   the vectors, a content hash each) with the copies / without them; bytes_per_copy: the id
//   lists' bytes a copy.
// - join_shuffled_to_sorted: the time one insert_many of 400,000 copies of one vector takes when
//   their ids come shuffled (as a rebuild or a start adds them, in hash order) / in ascending order.
void BM_HnswIdenticalVectors(benchmark::State& state) {
  constexpr std::size_t kDistinct = 70'000;
  constexpr std::size_t kCopied = 10;
  constexpr std::size_t kCopies = 30'000;
  constexpr std::size_t kBatch = 100;
  const Vectors& base = base_vectors(Data::HashEmbedding);
  const Vectors copied = make_hash_embeddings(kCopied, "repeated ");
  const Vectors& q = query_vectors(Data::HashEmbedding);
  using Items = std::vector<std::pair<std::uint64_t, std::span<const float>>>;

  // Ids 0 .. 100,009 shuffled over the distinct vectors, the copied ones and their copies; the
  // distinct vectors added last get the ids after them.
  std::vector<std::uint64_t> ids(kDistinct + kCopied + kCopies);
  std::iota(ids.begin(), ids.end(), 0);
  std::ranges::shuffle(ids, std::mt19937(29));
  Items unique;
  Items copies;
  Items more;
  for (std::size_t i = 0; i < kDistinct; ++i) unique.emplace_back(ids[i], base.at(i));
  for (std::size_t c = 0; c < kCopied; ++c) unique.emplace_back(ids[kDistinct + c], copied.at(c));
  for (std::size_t i = 0; i < kCopies; ++i) copies.emplace_back(ids[kDistinct + kCopied + i], copied.at(i % kCopied));
  for (std::size_t i = 0; i < kCopies; ++i) more.emplace_back(ids.size() + i, base.at(kDistinct + i));
  const auto add = [kBatch](HnswIndex& index, const Items& items) {
    const auto t0 = Clock::now();
    for (std::size_t at = 0; at < items.size(); at += kBatch) {
      index.insert_many(std::span(items).subspan(at, std::min(kBatch, items.size() - at)));
    }
    return seconds_since(t0);
  };
  const auto search_p50 = [&q](const HnswIndex& index) {
    std::vector<double> ns(q.count);
    for (std::size_t i = 0; i < q.count; ++i) {
      const auto t0 = Clock::now();
      benchmark::DoNotOptimize(index.search(q.at(i), kTopK));
      ns[i] = ns_since(t0);
    }
    std::ranges::nth_element(ns, ns.begin() + static_cast<std::ptrdiff_t>(ns.size() / 2));
    return ns[ns.size() / 2];
  };
  // The id a search for each of `items` must return first: its own, or the smallest holding it.
  std::map<const float*, std::uint64_t> smallest;
  for (const Items* list : {&unique, &copies}) {
    for (const auto& [id, vector] : *list) {
      auto [it, fresh] = smallest.try_emplace(vector.data(), id);
      if (!fresh) it->second = std::min(it->second, id);
    }
  }
  const auto self_recall = [&](const HnswIndex& index) {
    const std::size_t found = count_in_parallel(unique.size(), [&](std::size_t i) {
      const auto hits = index.search(unique[i].second, 1);
      return !hits.empty() && hits[0].first == smallest.at(unique[i].second.data());
    });
    return static_cast<double>(found) / static_cast<double>(unique.size());
  };

  const auto join_s = [&copied](bool shuffled) {
    constexpr std::size_t kJoined = 400'000;
    std::vector<std::uint64_t> join_ids(kJoined);
    std::iota(join_ids.begin(), join_ids.end(), 1);
    if (shuffled) std::ranges::shuffle(join_ids, std::mt19937(31));
    Items items;
    items.reserve(kJoined);
    for (const std::uint64_t id : join_ids) items.emplace_back(id, copied.at(0));
    HnswIndex index;
    const auto t0 = Clock::now();
    index.insert_many(items);
    const double s = seconds_since(t0);
    if (index.len() != kJoined || index.entries() != 1) std::abort();
    return s;
  };

  for (auto _ : state) {
    const double sorted_s = join_s(false);
    state.counters["join_shuffled_to_sorted"] = join_s(true) / sorted_s;
    state.counters["join_sorted_ms"] = sorted_s * 1e3;
    HnswIndex index;
    add(index, unique);
    const HnswIndex::MemoryUse unique_memory = index.memory_use();
    const double unique_p50 = search_p50(index);
    const double copies_s = add(index, copies);
    state.SetIterationTime(copies_s);
    const HnswIndex::MemoryUse copies_memory = index.memory_use();
    const double copies_p50 = search_p50(index);
    state.counters["self_recall"] = self_recall(index);
    const double more_s = add(index, more);
    if (index.len() != unique.size() + copies.size() + more.size()) state.SkipWithError("not every vector was stored");
    state.counters["search_to_unique"] = copies_p50 / unique_p50;
    state.counters["search_p50_ns"] = copies_p50;
    state.counters["insert_to_unique"] = copies_s / more_s;
    state.counters["insert_copy_ns"] = copies_s * 1e9 / static_cast<double>(kCopies);
    const auto bytes = [](std::size_t b) { return static_cast<double>(b); };
    state.counters["memory_to_unique_plus_ids"] =
        bytes(copies_memory.entry_bytes + copies_memory.sharer_bytes) /
        bytes(unique_memory.entry_bytes + unique_memory.sharer_bytes + copies_memory.sharer_bytes);
    state.counters["entries_to_unique"] = bytes(copies_memory.entry_bytes) / bytes(unique_memory.entry_bytes);
    state.counters["bytes_per_copy"] =
        (bytes(copies_memory.sharer_bytes) - bytes(unique_memory.sharer_bytes)) / static_cast<double>(kCopies);
  }
}
BENCHMARK(BM_HnswIdenticalVectors)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Churn at 100,000 vectors, as commits of 100 bring it (insert_many; a delete is an empty vector):
// 20,000 of the held ids go, 10,000 deleted and 10,000 replaced by a new vector, then 10,000 new
// ids are put, so that the index again holds 100,000. Against it, the plain puts of the same
// 20,000 vectors under new ids into the same starting index (a loaded copy of it).
// - churn_put_to_put: the process CPU time (every thread, the pool's included) of the churn / of
//   the plain puts: what a delete and a put cost, with whatever checks and repairs they cause,
//   against a put.
// - unreachable_after_churn: held vectors a top-10 search for themselves does not return; and
//   unreachable_in_fresh for a fresh index of the same vectors, built as a start builds it.
// - search_after_churn_to_fresh: top-10 search time of 1,000 queries after the churn / on the
//   fresh index (three rounds each, in turns).
// - memory_after_churn_to_fresh: the index's bytes after the churn / the fresh index's.
double process_cpu_s() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_HnswChurn(benchmark::State& state) {
  constexpr std::size_t kChanged = 10'000;
  constexpr std::size_t kBatch = 100;
  using Items = std::vector<std::pair<std::uint64_t, std::span<const float>>>;
  const Vectors& base = base_vectors(Data::HashEmbedding);
  const Vectors replacements = make_hash_embeddings(kChanged, "replacement ");
  const Vectors added = make_hash_embeddings(kChanged, "added ");
  const Vectors& q = query_vectors(Data::HashEmbedding);
  const std::vector<float> none;

  Items all;
  for (std::size_t i = 0; i < base.count; ++i) all.emplace_back(i, base.at(i));
  std::vector<std::byte> form;
  {
    HnswIndex original;
    original.insert_many(all);
    if (!original.save([&form](std::span<const std::byte> piece) {
          form.insert(form.end(), piece.begin(), piece.end());
          return true;
        })) {
      state.SkipWithError("the index was not saved");
      return;
    }
  }
  // Every fifth id goes: the odd ones of those deleted, the even ones replaced, in shuffled order.
  std::vector<std::uint64_t> changed;
  for (std::uint64_t id = 0; id < base.count; id += 5) changed.push_back(id);
  std::ranges::shuffle(changed, std::mt19937(45));
  Items churn;
  Items plain;
  std::map<std::uint64_t, std::span<const float>> held;
  for (const auto& [id, vector] : all) held.emplace(id, vector);
  std::size_t next_replacement = 0;
  for (const std::uint64_t id : changed) {
    if ((id / 5) % 2 == 1) {
      churn.emplace_back(id, none);
      held.erase(id);
    } else {
      const auto vector = replacements.at(next_replacement);
      churn.emplace_back(id, vector);
      plain.emplace_back(base.count + next_replacement, vector);
      held[id] = vector;
      ++next_replacement;
    }
  }
  for (std::size_t i = 0; i < kChanged; ++i) {
    const std::uint64_t id = 2 * base.count + i;
    churn.emplace_back(id, added.at(i));
    plain.emplace_back(id, added.at(i));
    held.emplace(id, added.at(i));
  }
  const auto commit_all = [kBatch](HnswIndex& index, const Items& items) {
    const double t0 = process_cpu_s();
    for (std::size_t at = 0; at < items.size(); at += kBatch) {
      index.insert_many(std::span(items).subspan(at, std::min(kBatch, items.size() - at)));
    }
    return process_cpu_s() - t0;
  };
  const Items final_items(held.begin(), held.end());
  const auto unreachable = [&final_items](const HnswIndex& index) {
    return count_in_parallel(final_items.size(), [&](std::size_t i) {
      const auto [id, vector] = final_items[i];
      const auto hits = index.search(vector, kTopK);
      return std::ranges::none_of(hits, [id](const auto& hit) { return hit.first == id; });
    });
  };
  const auto search_s = [&q](const HnswIndex& index) {
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < q.count; ++i) benchmark::DoNotOptimize(index.search(q.at(i), kTopK));
    return seconds_since(t0);
  };
  const auto bytes = [](const HnswIndex& index) {
    const HnswIndex::MemoryUse use = index.memory_use();
    return static_cast<double>(use.entry_bytes + use.sharer_bytes);
  };

  for (auto _ : state) {
    std::unique_ptr<HnswIndex> churned = HnswIndex::load(form);
    std::unique_ptr<HnswIndex> grown = HnswIndex::load(form);
    if (!churned || !grown) {
      state.SkipWithError("the index did not load");
      return;
    }
    const double plain_s = commit_all(*grown, plain);
    const double churn_s = commit_all(*churned, churn);
    grown.reset();
    state.SetIterationTime(churn_s);
    if (churned->len() != final_items.size()) state.SkipWithError("the churned index holds another count");
    HnswIndex fresh;
    fresh.insert_many(final_items);
    double churned_search = 0.0;
    double fresh_search = 0.0;
    for (int round = 0; round < 3; ++round) {
      churned_search += search_s(*churned);
      fresh_search += search_s(fresh);
    }
    state.counters["churn_put_to_put"] = churn_s / plain_s;
    state.counters["churn_cpu_us_per_put"] = churn_s * 1e6 / static_cast<double>(plain.size());
    state.counters["plain_cpu_us_per_put"] = plain_s * 1e6 / static_cast<double>(plain.size());
    state.counters["unreachable_after_churn"] = static_cast<double>(unreachable(*churned));
    state.counters["unreachable_in_fresh"] = static_cast<double>(unreachable(fresh));
    state.counters["search_after_churn_to_fresh"] = churned_search / fresh_search;
    state.counters["memory_after_churn_to_fresh"] = bytes(*churned) / bytes(fresh);
  }
}
BENCHMARK(BM_HnswChurn)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Mass delete at 100,000 vectors through the repository: the store's nodes put in commits of 1,000,
// then 90% of them (every id not divisible by 10) deleted in commits of 1,000 and nothing added;
// the store then settles (the compactions its deletes started run until the index is no longer due
// for one). Against it, an index built from the 10,000 held vectors alone.
// - search_after_mass_delete_to_fresh: top-10 search time of 1,000 queries through the store once
//   settled / on the fresh index (three rounds each, in turns);
// - memory_after_mass_delete_to_fresh: the store's index file, written when the last compaction
//   took over / the fresh index's serialized form: each holds the index's vectors and links, as its
//   memory does;
// - settle_s: from the last delete's commit until the store settled; compactions: how many took
//   over; deletes_s: the delete commits themselves;
// - search_during_compaction_to_fresh: the same queries' time right after the deletes, while a
//   compaction rebuilds the index and the old graph answers, / on the fresh index.
void BM_HnswMassDelete(benchmark::State& state) {
  constexpr std::size_t kBatch = 1'000;
  const Vectors& base = base_vectors(Data::HashEmbedding);
  const Vectors& q = query_vectors(Data::HashEmbedding);
  // The puts or deletes of the ids from `first` on, in one commit.
  const auto commit_range = [&](storage::repo::Repository& repo, std::size_t first, bool put) {
    const std::size_t last = std::min(first + kBatch, base.count);
    std::vector<storage::graph::GraphMutation> batch(put ? last - first : (last - first) * 9 / 10);
    std::size_t at = 0;
    for (std::size_t id = first; id < last; ++id) {
      if (put) {
        batch[at++].body.emplace<storage::wal::PutNode>(core::model::Node{id, base.at(id), "", {}});
      } else if (id % 10 != 0) {
        batch[at++].body.emplace<storage::wal::DeleteNode>(id);
      }
    }
    if (!repo.commit(batch, {})) std::abort();
  };
  const auto search_s = [&q](const auto& search) {
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < q.count; ++i) benchmark::DoNotOptimize(search(q.at(i)));
    return seconds_since(t0);
  };
  std::vector<std::pair<std::uint64_t, std::span<const float>>> held;
  for (std::size_t id = 0; id < base.count; id += 10) held.emplace_back(id, base.at(id));
  HnswIndex fresh;
  fresh.insert_many(held);
  std::size_t fresh_form = 0;
  if (!fresh.save([&fresh_form](std::span<const std::byte> piece) {
        fresh_form += piece.size();
        return true;
      })) {
    state.SkipWithError("the fresh index was not saved");
    return;
  }
  const auto fresh_search = [&fresh](std::span<const float> v) { return fresh.search(v, kTopK); };

  for (auto _ : state) {
    BenchDir dir;
    auto opened = storage::repo::Repository::open(repository_options(dir.path));
    if (!opened) std::abort();
    storage::repo::Repository& repo = **opened;
    for (std::size_t first = 0; first < base.count; first += kBatch) commit_range(repo, first, true);
    const auto deletes = Clock::now();
    for (std::size_t first = 0; first < base.count; first += kBatch) commit_range(repo, first, false);
    const double deletes_s = seconds_since(deletes);
    const auto settle = Clock::now();
    const auto store_search = [&repo](std::span<const float> v) { return repo.vector_search(v, kTopK, nullptr); };
    const double during_s = search_s(store_search);
    repo.wait_for_index_build();
    const double settle_s = seconds_since(settle);
    state.SetIterationTime(settle_s);
    repo.wait_for_index_file();
    double store_s = 0.0;
    double fresh_s = 0.0;
    for (int round = 0; round < 3; ++round) {
      store_s += search_s(store_search);
      fresh_s += search_s(fresh_search);
    }
    const auto file = storage::index::hnsw::index_file_path(dir.path / "graph.wal");
    const double file_body = static_cast<double>(std::filesystem::file_size(file)) - 64.0;
    state.counters["search_after_mass_delete_to_fresh"] = store_s / fresh_s;
    state.counters["memory_after_mass_delete_to_fresh"] = file_body / static_cast<double>(fresh_form);
    state.counters["search_during_compaction_to_fresh"] = during_s / (fresh_s / 3.0);
    state.counters["settle_s"] = settle_s;
    state.counters["deletes_s"] = deletes_s;
    state.counters["compactions"] = static_cast<double>(repo.index_compactions());
  }
}
BENCHMARK(BM_HnswMassDelete)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Near-copies through the repository: 20,000 nodes of 32 floats, half of them near-copies of eight
// vectors so close that the single-precision cosine rounds their distance to each other to 0 (one
// text embedded again by a model whose output is not stable bit for bit), put in commits of 1,000.
// The store is opened again without its index file, so that it rebuilds the index from the log;
// then two thirds of the nodes are deleted in commits of 1,000, which starts compactions. The time is
// the rebuild's.
// - tombstones_after_build_share: tombstones / held entries of the rebuilt index, in the file
//   written when it took over (at most 0.05);
// - compactions_after_last_commit: compactions that took over after the last delete's commit
//   (made once the compactions before it ended) until the store settled (at most 1);
// - compactions: all that took over.
void BM_HnswNearCopies(benchmark::State& state) {
  constexpr std::size_t kNodes = 20'000;
  constexpr std::size_t kDims = 32;
  constexpr std::size_t kBatch = 1'000;
  std::mt19937 rng(5);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> bases(8, std::vector<float>(kDims));
  for (auto& b : bases) {
    for (float& x : b) x = normal(rng);
  }
  std::vector<std::vector<float>> vectors(kNodes, std::vector<float>(kDims));
  for (std::size_t id = 0; id < kNodes; ++id) {
    for (std::size_t i = 0; i < kDims; ++i) {
      vectors[id][i] = id % 2 == 0 ? bases[id / 2 % bases.size()][i] + 1e-6f * normal(rng) : normal(rng);
    }
  }
  const auto commit = [](storage::repo::Repository& repo, std::vector<storage::graph::GraphMutation> batch) {
    if (!repo.commit(batch, {})) std::abort();
  };
  for (auto _ : state) {
    BenchDir dir;
    {
      auto opened = storage::repo::Repository::open(repository_options(dir.path));
      if (!opened) std::abort();
      for (std::size_t first = 0; first < kNodes; first += kBatch) {
        std::vector<storage::graph::GraphMutation> batch(kBatch);
        for (std::size_t i = 0; i < kBatch; ++i) {
          batch[i].body.emplace<storage::wal::PutNode>(core::model::Node{first + i, vectors[first + i], "", {}});
        }
        commit(**opened, std::move(batch));
      }
    }
    const auto file = storage::index::hnsw::index_file_path(dir.path / "graph.wal");
    std::filesystem::remove(file);
    const auto build = Clock::now();
    auto opened = storage::repo::Repository::open(repository_options(dir.path));
    if (!opened) std::abort();
    storage::repo::Repository& repo = **opened;
    repo.wait_for_index_build();
    state.SetIterationTime(seconds_since(build));
    repo.wait_for_index_file();
    const auto built = storage::index::hnsw::read_index_file(file);
    if (!built) {
      state.SkipWithError("the rebuilt index's file was not written");
      return;
    }
    state.counters["tombstones_after_build_share"] =
        static_cast<double>(built->index->tombstones()) / static_cast<double>(built->index->entries());

    std::uint64_t before_last = 0;
    for (std::size_t first = 0; first < kNodes; first += kBatch) {
      std::vector<storage::graph::GraphMutation> batch;
      for (std::size_t id = first; id < first + kBatch; ++id) {
        if (id % 3 != 0) batch.emplace_back().body.emplace<storage::wal::DeleteNode>(id);
      }
      if (first + kBatch >= kNodes) {
        // Nothing in flight at the last commit: what follows is its own doing.
        repo.wait_for_index_build();
        before_last = repo.index_compactions();
      }
      commit(repo, std::move(batch));
    }
    repo.wait_for_index_build();
    state.counters["compactions_after_last_commit"] = static_cast<double>(repo.index_compactions() - before_last);
    state.counters["compactions"] = static_cast<double>(repo.index_compactions());
  }
}
BENCHMARK(BM_HnswNearCopies)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace vector_index
}  // namespace
