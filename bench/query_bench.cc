// Latency of one query through QueryEngine::execute_audited, as the query tool runs it (with the
// tool's tenant, so the semantic cache never answers), in each mode over stores of 1,000, 10,000
// and 100,000 chunk nodes with extracted entities (one entity per ten chunks, two "mentions" edges
// per chunk, 768-value embeddings) and the runtime's community provider installed:
//   BM_Query/mode/chunks  p50_us and p99_us per mode (local, global, drift, auto) and size;
//                         local at 100,000 reports growth_10k_to_100k = p50 at 10,000 / p50 at
//                         100,000 (1.0: no slower on a tenfold store; target >= 0.5), and every
//                         local run search_p50_us, the bare index search of the same queries;
//   BM_PinnedQuery/chunks the same local query pinned to the current snapshot id, repeated:
//                         pinned_to_live = live p50 / pinned p50 (target >= 0.5);
//   BM_GlobalAfterCommit  a global query right after a commit (a new position: a new view and a new
//                         community detection), p50_us.
//   BM_FirstQueryAtPosition  after a commit, the first local query pinned at the current snapshot
//                         id and the first at an earlier one (neither view cached yet), against the
//                         live local p50: first_pinned_to_live (target <= 3) and first_past_to_live
//                         (target <= 50); and the local p50 of a tenant holding one node beside the
//                         tenant holding all the others: small_tenant_to_big (target <= 2).
//   BM_ExpiredQuery/chunks  the local p50 in a store where nine chunks in ten have expired, against
//                         the p50 of the same query in a store where those nine in ten are another
//                         tenant's instead (expired_to_tenant; target <= 1.2: expiry costs no more
//                         than tenant scoping) and in the plain store, where none has expired
//                         (expired_to_live). The three queries take turns.
// Sizes: ORBELANTH_QUERY_BENCH_MAX_CHUNKS caps the largest store (default 100000). Stores go to
// ORBELANTH_BENCH_DIR, else the system's temporary directory.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "core/hashing/embedding.h"
#include "query/engine/answer_synthesis.h"
#include "query/engine/lexical_features.h"
#include "query/engine/node_filters.h"
#include "query/engine/query_engine.h"
#include "runtime/community/community_provider.h"
#include "storage/repo/repository.h"
#include "storage/snapshot/snapshot_id.h"

namespace {

constexpr std::size_t kDimension = 768;
constexpr std::string_view kModel = "embedding-default-v1";
constexpr std::string_view kTenant = "bench";
constexpr std::size_t kBatch = 1000;
constexpr const char* kWords[] = {"graph",  "memory", "agent",   "tenant",  "vector", "index",   "snapshot",
                                  "commit", "query",  "evidence", "entity", "relation", "summary", "theme",
                                  "storage", "recall", "anchor",  "drift",   "local",  "global",  "search"};
constexpr std::size_t kWordCount = std::size(kWords);

std::string chunk_text(std::uint64_t i) {
  std::string text;
  std::uint64_t x = i * 2654435761u + 17;
  for (int w = 0; w < 12; ++w) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    if (w > 0) text.push_back(' ');
    text += kWords[(x >> 33) % kWordCount];
  }
  return text;
}

std::uint64_t max_chunks() {
  const char* cap = std::getenv("ORBELANTH_QUERY_BENCH_MAX_CHUNKS");
  return cap != nullptr ? std::strtoull(cap, nullptr, 10) : 100'000;
}

struct Store {
  bench::BenchDir dir;
  std::shared_ptr<storage::repo::Repository> repo;
  std::shared_ptr<query::engine::QueryEngine> engine;
  std::uint64_t next_id = 0;
};

storage::graph::GraphMutation put(core::model::Node node) {
  return storage::graph::GraphMutation{storage::wal::PutNode{std::move(node)}};
}

void commit(Store& store, const std::vector<storage::graph::GraphMutation>& batch) {
  if (!store.repo->commit(batch, {})) std::abort();
}

// Commits one more chunk node of `tenant`, made as the store's chunks are, under the next free id.
void commit_chunk(Store& store, std::string_view tenant) {
  core::model::Node node{.id = store.next_id++, .text = chunk_text(store.next_id)};
  node.embedding = core::hashing::hash_embedding(node.text, kModel, kDimension);
  node.properties["tenant"] = tenant;
  commit(store, {put(std::move(node))});
}

// Which chunks of a store are the query tenant's live ones.
enum class Layout {
  Plain,              // every chunk, none with a retention
  NineInTenExpired,   // every chunk; all but every tenth with a retention long past
  NineInTenElsewhere  // every tenth chunk; the others are another tenant's
};

// The stores built so far, by size and layout.
std::map<std::pair<std::uint64_t, Layout>, std::unique_ptr<Store>> g_stores;

// A store of `chunks` chunk nodes (ids from 1) and chunks / 10 entity nodes (ids after them).
Store& store_of(std::uint64_t chunks, Layout layout = Layout::Plain) {
  auto& slot = g_stores[{chunks, layout}];
  if (slot) return *slot;
  slot = std::make_unique<Store>();
  Store& s = *slot;
  auto opened = storage::repo::Repository::open(
      storage::repo::RepositoryOptions::create(s.dir.path / "graph.wal", s.dir.path / "snapshots"));
  if (!opened) std::abort();
  s.repo = std::move(*opened);
  const std::uint64_t entities = std::max<std::uint64_t>(chunks / 10, 1);
  const std::uint64_t first_entity = chunks + 1;
  std::vector<storage::graph::GraphMutation> batch;
  for (std::uint64_t e = 0; e < entities; ++e) {
    core::model::Node node{.id = first_entity + e, .text = std::string(kWords[e % kWordCount]) + " entity " + std::to_string(e)};
    node.properties["tenant"] = kTenant;
    node.properties["type"] = "entity";
    batch.push_back(put(std::move(node)));
    if (batch.size() == kBatch) commit(s, std::exchange(batch, {}));
  }
  for (std::uint64_t i = 1; i <= chunks; ++i) {
    core::model::Node node{.id = i, .text = chunk_text(i)};
    node.embedding = core::hashing::hash_embedding(node.text, kModel, kDimension);
    node.properties["tenant"] = kTenant;
    node.properties["source"] = "doc-" + std::to_string(i / 10);
    if (i % 10 != 0 && layout == Layout::NineInTenExpired) node.properties["retention_until_unix"] = "1";
    if (i % 10 != 0 && layout == Layout::NineInTenElsewhere) node.properties["tenant"] = "bench-elsewhere";
    batch.push_back(put(std::move(node)));
    for (const std::uint64_t e : {i % entities, (i * 7 + 3) % entities}) {
      batch.push_back(storage::graph::GraphMutation{
          storage::wal::PutEdge{core::model::Edge{.source = i, .target = first_entity + e, .relation = "mentions", .weight = 0.8f}}});
    }
    if (batch.size() >= kBatch) commit(s, std::exchange(batch, {}));
  }
  if (!batch.empty()) commit(s, batch);
  s.next_id = first_entity + entities;
  s.engine = std::make_shared<query::engine::QueryEngine>(
      query::engine::QueryEngine::create(s.repo).with_community_provider(std::make_shared<runtime::community::RuntimeCommunityProvider>()));
  return s;
}

query::language::QueryRequest request(std::uint64_t n, query::language::SearchMode mode) {
  query::language::QueryRequest r;
  r.query = std::string(kWords[n % kWordCount]) + " " + kWords[(n * 5 + 1) % kWordCount] + " " +
            kWords[(n * 11 + 2) % kWordCount];
  r.search_mode = mode;
  r.top_k = 10;
  return r;
}

double run_query(Store& s, query::language::QueryRequest r, std::string_view tenant = kTenant) {
  const auto t0 = bench::Clock::now();
  auto got = s.engine->execute_audited(std::move(r), std::string("bench-agent"), std::string(tenant),
                                       storage::session::SessionOwner{"bench-agent", std::string(tenant)});
  const double ns = bench::ns_since(t0);
  if (!got) std::abort();
  benchmark::DoNotOptimize(got);
  return ns;
}

double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::ranges::sort(samples);
  const auto index = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1));
  return samples[index];
}

std::map<std::pair<int, std::uint64_t>, double> g_p50_us;  // (mode, chunks) -> p50

void report(benchmark::State& state, const std::vector<double>& ns) {
  state.counters["p50_us"] = percentile(ns, 0.5) / 1000.0;
  state.counters["p99_us"] = percentile(ns, 0.99) / 1000.0;
}

void BM_Query(benchmark::State& state) {
  const auto mode = static_cast<query::language::SearchMode>(state.range(0));
  const auto chunks = static_cast<std::uint64_t>(state.range(1));
  if (chunks > max_chunks()) {
    state.SkipWithError("above ORBELANTH_QUERY_BENCH_MAX_CHUNKS");
    return;
  }
  Store& s = store_of(chunks);
  run_query(s, request(0, mode));  // warms the view and community caches of this position
  std::vector<double> ns;
  std::uint64_t n = 0;
  for (auto _ : state) ns.push_back(run_query(s, request(++n, mode)));
  report(state, ns);
  g_p50_us[{state.range(0), chunks}] = percentile(ns, 0.5) / 1000.0;
  if (mode == query::language::SearchMode::Local) {
    // Baseline: the bare index search a local round starts with, for the same queries.
    std::vector<double> search_ns;
    for (std::uint64_t i = 1; i <= n; ++i) {
      const auto vector = core::hashing::hash_embedding(request(i, mode).query, kModel, kDimension);
      const auto t0 = bench::Clock::now();
      benchmark::DoNotOptimize(s.repo->vector_search(vector, 10, nullptr));
      search_ns.push_back(bench::ns_since(t0));
    }
    state.counters["search_p50_us"] = percentile(search_ns, 0.5) / 1000.0;
  }
  const auto at_10k = g_p50_us.find({0, 10'000});
  if (mode == query::language::SearchMode::Local && chunks == 100'000 && at_10k != g_p50_us.end()) {
    state.counters["growth_10k_to_100k"] = at_10k->second / g_p50_us[{0, 100'000}];
  }
}

void BM_PinnedQuery(benchmark::State& state) {
  const auto chunks = static_cast<std::uint64_t>(state.range(0));
  if (chunks > max_chunks()) {
    state.SkipWithError("above ORBELANTH_QUERY_BENCH_MAX_CHUNKS");
    return;
  }
  Store& s = store_of(chunks);
  const std::string snapshot = s.repo->current_snapshot_id();
  std::vector<double> live;
  std::vector<double> pinned;
  std::uint64_t n = 0;
  for (auto _ : state) {
    ++n;
    auto r = request(n, query::language::SearchMode::Local);
    r.snapshot_id = snapshot;
    pinned.push_back(run_query(s, std::move(r)));
    state.PauseTiming();
    live.push_back(run_query(s, request(n, query::language::SearchMode::Local)));
    state.ResumeTiming();
  }
  report(state, pinned);
  state.counters["live_p50_us"] = percentile(live, 0.5) / 1000.0;
  state.counters["pinned_to_live"] = percentile(live, 0.5) / percentile(pinned, 0.5);
}

void BM_GlobalAfterCommit(benchmark::State& state) {
  const auto chunks = static_cast<std::uint64_t>(state.range(0));
  if (chunks > max_chunks()) {
    state.SkipWithError("above ORBELANTH_QUERY_BENCH_MAX_CHUNKS");
    return;
  }
  Store& s = store_of(chunks);
  std::vector<double> ns;
  std::uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    commit_chunk(s, kTenant);
    state.ResumeTiming();
    ns.push_back(run_query(s, request(++n, query::language::SearchMode::Global)));
  }
  report(state, ns);
}

void BM_FirstQueryAtPosition(benchmark::State& state) {
  const auto chunks = static_cast<std::uint64_t>(state.range(0));
  if (chunks > max_chunks()) {
    state.SkipWithError("above ORBELANTH_QUERY_BENCH_MAX_CHUNKS");
    return;
  }
  Store& s = store_of(chunks);
  constexpr std::string_view kSmallTenant = "bench-small";
  constexpr int kSamples = 50;
  // The one node of the small tenant, a chunk like the others.
  commit_chunk(s, kSmallTenant);
  std::vector<double> live;
  std::vector<double> small_tenant;
  for (int i = 0; i < kSamples; ++i) {
    live.push_back(run_query(s, request(i, query::language::SearchMode::Local)));
    small_tenant.push_back(run_query(s, request(i, query::language::SearchMode::Local), kSmallTenant));
  }
  double pinned_ns = 0;
  double past_ns = 0;
  std::uint64_t n = 0;
  for (auto _ : state) {
    // A new position, so that neither view is cached.
    commit_chunk(s, kTenant);
    const std::string current = s.repo->current_snapshot_id();
    const auto lsn = storage::snapshot::parse_snapshot_id(current);
    if (!lsn || *lsn < 10 + 2 * n) std::abort();
    auto r = request(++n, query::language::SearchMode::Local);
    r.snapshot_id = current;
    pinned_ns += run_query(s, r);
    // An earlier position no query has named yet: each iteration's commit moves the current
    // position by one, so the distance grows by two.
    r.snapshot_id = storage::snapshot::format_snapshot_id(*lsn - 2 - 2 * n);
    past_ns += run_query(s, r);
  }
  const double runs = static_cast<double>(state.iterations());
  const double live_p50 = percentile(live, 0.5);
  state.counters["live_p50_us"] = live_p50 / 1000.0;
  state.counters["first_pinned_ms"] = pinned_ns / runs / 1e6;
  state.counters["first_past_ms"] = past_ns / runs / 1e6;
  state.counters["first_pinned_to_live"] = pinned_ns / runs / live_p50;
  state.counters["first_past_to_live"] = past_ns / runs / live_p50;
  state.counters["small_tenant_p50_us"] = percentile(small_tenant, 0.5) / 1000.0;
  state.counters["small_tenant_to_big"] = percentile(small_tenant, 0.5) / live_p50;
}

void BM_ExpiredQuery(benchmark::State& state) {
  const auto chunks = static_cast<std::uint64_t>(state.range(0));
  if (chunks > max_chunks()) {
    state.SkipWithError("above ORBELANTH_QUERY_BENCH_MAX_CHUNKS");
    return;
  }
  Store& expired = store_of(chunks, Layout::NineInTenExpired);
  Store& elsewhere = store_of(chunks, Layout::NineInTenElsewhere);
  Store& plain = store_of(chunks);
  for (Store* s : {&expired, &elsewhere, &plain}) run_query(*s, request(0, query::language::SearchMode::Local));
  std::vector<double> expired_ns;
  std::vector<double> tenant_ns;
  std::vector<double> live_ns;
  std::uint64_t n = 0;
  for (auto _ : state) {
    const auto r = request(++n, query::language::SearchMode::Local);
    expired_ns.push_back(run_query(expired, r));
    state.PauseTiming();
    tenant_ns.push_back(run_query(elsewhere, r));
    live_ns.push_back(run_query(plain, r));
    state.ResumeTiming();
  }
  report(state, expired_ns);
  const double expired_p50 = percentile(expired_ns, 0.5);
  state.counters["tenant_p50_us"] = percentile(tenant_ns, 0.5) / 1000.0;
  state.counters["live_p50_us"] = percentile(live_ns, 0.5) / 1000.0;
  state.counters["expired_to_tenant"] = expired_p50 / percentile(tenant_ns, 0.5);
  state.counters["expired_to_live"] = expired_p50 / percentile(live_ns, 0.5);
}

void sizes(benchmark::internal::Benchmark* b) {
  for (const std::int64_t chunks : {1'000, 10'000, 100'000}) {
    for (std::int64_t mode = 0; mode <= 3; ++mode) b->Args({mode, chunks});
  }
}

}  // namespace

BENCHMARK(BM_Query)->Apply(sizes)->ArgNames({"mode", "chunks"})->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PinnedQuery)->Arg(10'000)->Arg(100'000)->ArgName("chunks")->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirstQueryAtPosition)->Arg(100'000)->ArgName("chunks")->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GlobalAfterCommit)->Arg(100'000)->ArgName("chunks")->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExpiredQuery)->Arg(100'000)->ArgName("chunks")->Iterations(200)->Unit(benchmark::kMicrosecond);
