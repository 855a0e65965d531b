// Costs of the hashing helpers next to the cheapest code that could do their core work:
//   hash_embedding (768 dimensions)  vs one SHA-256 of the same input (model id + text);
//   cosine_similarity (768 floats)   vs a plain single-precision dot-product loop;
//   JsonlAuditSink::open of an audit log of N lines vs a plain sequential read of the same file.
// Each reports baseline_ns, measured in the same run, and ratio_to_baseline = baseline / ours
// (1.0 = as fast as the baseline).
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "bench_support.h"
#include "core/audit/audit_sink.h"
#include "core/hashing/embedding.h"
#include "core/hashing/sha256.h"

namespace {

using bench::Clock;
using bench::ns_since;
constexpr std::size_t kDimensions = 768;
constexpr const char* kModelId = "embedding-default-v1";

// Mean cost of `fn` over `reps` calls, after as many warm-up calls.
template <typename Fn>
double ns_per_call(Fn fn, int reps) {
  for (int i = 0; i < reps; ++i) fn();
  const auto t0 = Clock::now();
  for (int i = 0; i < reps; ++i) fn();
  return ns_since(t0) / reps;
}

void report(benchmark::State& state, double base_ns, double ours_ns) {
  state.counters["baseline_ns"] = base_ns;
  state.counters["ratio_to_baseline"] = base_ns / ours_ns;
}

std::string sample_text(std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += "the quick brown fox jumps over the lazy dog ";
  text.resize(bytes);
  return text;
}

// The baseline digest: OpenSSL's one-shot SHA-256, as a caller without our helpers would write it.
core::hashing::Sha256Digest openssl_sha256(const std::string& input) {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  core::hashing::Sha256Digest out{};
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), out.data(), &len, md, nullptr);
  return out;
}

[[gnu::noinline]] float dot(std::span<const float> a, std::span<const float> b) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
  return sum;
}

void BM_HashEmbedding768(benchmark::State& state) {
  const std::string text = sample_text(static_cast<std::size_t>(state.range(0)));
  const std::string input = std::string(kModelId) + text;
  const double base_ns = ns_per_call(
      [&] {
        benchmark::DoNotOptimize(input.data());
        benchmark::DoNotOptimize(openssl_sha256(input));
      },
      20000);

  const auto t0 = Clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(text.data());
    benchmark::DoNotOptimize(core::hashing::hash_embedding(text, kModelId, kDimensions));
  }
  report(state, base_ns, ns_since(t0) / static_cast<double>(state.iterations()));
}
// A query-sized text and a chunk-sized one (1000 characters plus a 100-character overlap).
BENCHMARK(BM_HashEmbedding768)->ArgNames({"text_bytes"})->Arg(32)->Arg(1100);

void BM_CosineSimilarity768(benchmark::State& state) {
  const std::vector<float> a = core::hashing::hash_embedding("first", kModelId, kDimensions);
  std::vector<float> b = core::hashing::hash_embedding("second", kModelId, kDimensions);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] *= 1.0f + static_cast<float>(i) / 1024.0f;
  const double base_ns = ns_per_call(
      [&] {
        benchmark::DoNotOptimize(a.data());
        benchmark::DoNotOptimize(b.data());
        benchmark::DoNotOptimize(dot(a, b));
      },
      100000);

  const auto t0 = Clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(a.data());
    benchmark::DoNotOptimize(b.data());
    benchmark::DoNotOptimize(core::hashing::cosine_similarity(a, b));
  }
  report(state, base_ns, ns_since(t0) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_CosineSimilarity768);

// Opens an audit log of `lines` lines as ingestion writes them (about 150 bytes each, rising
// sequence numbers) and records nothing: the time is the recovery of the sequence.
void BM_AuditSinkOpen(benchmark::State& state) {
  const auto lines = static_cast<std::uint64_t>(state.range(0));
  bench::BenchDir dir;
  const auto path = dir.path / "audit.jsonl";
  {
    std::ofstream out(path, std::ios::binary);
    for (std::uint64_t sequence = 1; sequence <= lines; ++sequence) {
      out << R"({"sequence":)" << sequence
          << R"(,"operation":"ingest","outcome":"succeeded","actor":"bench-agent","tenant":"bench",)"
             R"("model_id":"embedding-default-v1","metadata":{}})"
          << '\n';
    }
    if (!out) std::abort();
  }
  bench::sequential_read_ns(path);  // both measurements start from a warm page cache
  double base_ns = 0;
  double ours_ns = 0;
  for (auto _ : state) {
    base_ns += bench::sequential_read_ns(path);
    const auto t0 = Clock::now();
    auto sink = core::audit::JsonlAuditSink::open(path);
    ours_ns += ns_since(t0);
    if (!sink) std::abort();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["ours_ns"] = ours_ns / n;
  report(state, base_ns / n, ours_ns / n);
}
BENCHMARK(BM_AuditSinkOpen)->ArgNames({"lines"})->Arg(200'000)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
