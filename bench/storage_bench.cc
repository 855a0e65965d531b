// Costs of the graph log next to the cheapest code that could do the same work:
//   Wal::append under SyncPolicy::Always (1 KiB)  vs a bare write + fsync of the same frame;
//   WalEntry encode / validate+decode of a batch   vs memcpy of the encoded byte count;
//   Wal::replay of a 200 MB log, decoding entries  vs a plain sequential read of the same file.
// Each reports baseline_ns, measured in the same run, and its ratio = baseline / ours (1.0 = as
// fast as the baseline). Files go to ORBELANTH_BENCH_DIR, else the system's temporary directory.
// Repository::commit of a batch of 10 chunk nodes under SyncPolicy::Always vs a bare write + fsync
// of a frame of the same size; Repository::open of 100,000 such nodes from the log alone vs a plain
// read of the log, with the memory it holds afterwards against the raw node data (text, embedding
// and properties bytes).
// Community detection over 100,000 nodes and 500,000 edges reports its time and peak_mb, the
// largest amount of heap it held at once (counted by the allocation hooks below).
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <new>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/hashing/embedding.h"
#include "storage/community/community_detector.h"
#include "storage/repo/repository.h"
#include "storage/wal/wal.h"
#include "storage/wal/wal_entry.h"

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

using Clock = std::chrono::steady_clock;
using storage::wal::Wal;
using storage::wal::WalEntry;

double ns_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

// A fresh directory for one benchmark, removed afterwards.
struct BenchDir {
  BenchDir() {
    const char* root = std::getenv("ORBELANTH_BENCH_DIR");
    std::string pattern =
        ((root != nullptr ? std::filesystem::path(root) : std::filesystem::temp_directory_path()) /
         "orbelanth-bench-XXXXXX")
            .string();
    path = ::mkdtemp(pattern.data());
  }
  ~BenchDir() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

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
  const int fd = ::open((dir.path / "raw.bin").c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  auto wal = Wal::open(dir.path / "graph.wal", {});
  if (fd < 0 || !wal) std::abort();
  double base_ns = 0;
  double ours_ns = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(wal->append(payload));
    ours_ns += ns_since(t0);
    t0 = Clock::now();
    if (::write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) std::abort();
    if (::fsync(fd) != 0) std::abort();
    base_ns += ns_since(t0);
  }
  ::close(fd);
  const auto n = static_cast<double>(state.iterations());
  state.counters["ours_ns"] = ours_ns / n;
  state.counters["baseline_ns"] = base_ns / n;
  state.counters["ratio_to_raw_fsync"] = base_ns / ours_ns;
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

double sequential_read_ns(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<std::byte> buffer(1 << 16);
  const auto t0 = Clock::now();
  while (::read(fd, buffer.data(), buffer.size()) > 0) benchmark::DoNotOptimize(buffer.data());
  const double ns = ns_since(t0);
  ::close(fd);
  return ns;
}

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
  const int fd = ::open((dir.path / "raw.bin").c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  auto repo = storage::repo::Repository::open(repository_options(dir.path));
  if (fd < 0 || !repo) std::abort();
  double base_ns = 0;
  double ours_ns = 0;
  std::size_t next = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!(*repo)->commit(batches.at(next++), {})) std::abort();
    ours_ns += ns_since(t0);
    t0 = Clock::now();
    if (::write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) std::abort();
    if (::fsync(fd) != 0) std::abort();
    base_ns += ns_since(t0);
  }
  ::close(fd);
  const auto n = static_cast<double>(state.iterations());
  state.counters["ours_ns"] = ours_ns / n;
  state.counters["baseline_ns"] = base_ns / n;
  state.counters["ratio_to_raw_fsync"] = base_ns / ours_ns;
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
}
BENCHMARK(BM_RepositoryCommitAlways)
    ->ArgNames({"dims"})
    ->Arg(768)
    ->Arg(0)
    ->Iterations(300)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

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

// Opens the repository on the log alone (no snapshot files): the log scan, the replay with its
// decoding and apply (vector index inserts included), the catalog. Also reports the memory the open
// graph holds: resident_mb (process resident set growth), heap_mb (live heap allocated by the
// open), both against raw_node_mb.
void BM_RepositoryOpen(benchmark::State& state) {
  const auto nodes = static_cast<std::uint64_t>(state.range(0));
  const auto dims = static_cast<std::size_t>(state.range(1));
  std::size_t raw_bytes = 0;
  const auto dir = chunk_log_dir(nodes, dims, raw_bytes);
  const auto log = dir / "graph.wal";
  sequential_read_ns(log);  // both measurements start from a warm page cache
  double base_ns = 0;
  double ours_ns = 0;
  double resident = 0;
  double heap = 0;
  for (auto _ : state) {
    base_ns += sequential_read_ns(log);
    ::malloc_trim(0);
    const double resident_before = resident_bytes();
    g_heap_now = 0;
    g_counting = true;
    const auto t0 = Clock::now();
    auto repo = storage::repo::Repository::open(repository_options(dir));
    ours_ns += ns_since(t0);
    g_counting = false;
    if (!repo || (*repo)->sorted_node_ids().size() != nodes) std::abort();
    resident = resident_bytes() - resident_before;
    heap = static_cast<double>(g_heap_now.load());
  }
  state.counters["baseline_ns"] = base_ns / static_cast<double>(state.iterations());
  state.counters["ratio_to_read"] = base_ns / ours_ns;
  state.counters["file_mb"] = static_cast<double>(std::filesystem::file_size(log)) / (1 << 20);
  state.counters["raw_node_mb"] = static_cast<double>(raw_bytes) / (1 << 20);
  state.counters["resident_mb"] = resident / (1 << 20);
  state.counters["heap_mb"] = heap / (1 << 20);
  state.counters["resident_to_raw"] = resident / static_cast<double>(raw_bytes);
}
BENCHMARK(BM_RepositoryOpen)
    ->ArgNames({"nodes", "dims"})
    ->Args({100'000, 768})
    ->Args({100'000, 0})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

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
