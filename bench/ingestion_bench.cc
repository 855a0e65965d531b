// Chunking and embedding throughput on a 10 MB plain-text document, against SHA-256 over the same
// bytes in the same run (embedding is one SHA-256 per chunk, so chunking should not dominate).
// End-to-end ingests of 5 KB plain-text documents into a fresh store without extraction, against a
// bare write + fsync of the same number of bytes per document in the same run (one commit per
// document). Files go to ORBELANTH_BENCH_DIR, else the system's temporary directory.
#include <sys/stat.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.h"
#include "core/access/access_policy.h"
#include "core/access/principal.h"
#include "core/hashing/sha256.h"
#include "ingestion/chunker/character_chunker.h"
#include "ingestion/embedding/hash_embedder.h"
#include "ingestion/processor/ingestion_processor.h"
#include "storage/repo/repository.h"

namespace {

using bench::BenchDir;
using bench::Clock;
using bench::ns_since;
using bench::RawAppendFile;
using bench::report_against_raw_fsync;

constexpr std::size_t kDocumentBytes = 10 << 20;

// Deterministic English-like prose: paragraphs of 2 to 14 sentences of 5 to 18 words, separated by
// blank lines, so that some paragraphs fit a chunk and others must be cut at sentences.
std::string make_document() {
  static constexpr std::string_view kWords[] = {
      "the",     "graph",   "stores", "memory",    "of",      "agents",  "and",      "every",  "document",
      "becomes", "chunks",  "with",   "embedding", "vectors", "while",   "queries",  "walk",   "along",
      "edges",   "between", "nodes",  "that",      "share",   "topics",  "company",  "startup", "acquired",
      "a",       "small",   "team",   "in",        "Berlin",  "built",   "index",    "over",   "text",
      "because", "search",  "needs",  "fast",      "answers", "under",   "load",     "tenant", "records",
      "durable", "log",     "frames", "checksum",  "snapshot"};
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  const auto next = [&state](std::uint64_t bound) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state % bound;
  };
  std::string doc;
  doc.reserve(kDocumentBytes + 4096);
  while (doc.size() < kDocumentBytes) {
    const std::uint64_t sentences = 2 + next(13);
    for (std::uint64_t s = 0; s < sentences; ++s) {
      const std::uint64_t words = 5 + next(14);
      for (std::uint64_t w = 0; w < words; ++w) {
        std::string_view word = kWords[next(std::size(kWords))];
        if (w == 0) {
          doc += static_cast<char>(word[0] >= 'a' ? word[0] - ('a' - 'A') : word[0]);
          doc += word.substr(1);
        } else {
          doc += word;
        }
        if (w + 1 < words) doc += next(9) == 0 ? ", " : " ";
      }
      doc += next(10) == 0 ? "? " : ". ";
    }
    doc.back() = '\n';
    doc += '\n';
  }
  doc.resize(kDocumentBytes);
  return doc;
}

const std::string& document() {
  static const std::string doc = make_document();
  return doc;
}

double sha256_ns(std::string_view bytes, int rounds) {
  double best = 0;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(core::hashing::sha256(bytes));
    const double ns = ns_since(t0);
    if (i == 0 || ns < best) best = ns;
  }
  return best;
}

void BM_ChunkAndEmbed(benchmark::State& state) {
  const std::string& doc = document();
  const double base_ns = sha256_ns(doc, 5);
  const ingestion::chunker::CharacterChunker chunker;
  const ingestion::embedding::HashEmbedder embedder;
  const core::model::StringMap metadata = {{"filename", "bench.txt"}, {"mime_type", "text/plain"},
                                           {"content_hash", std::string(64, 'a')}};
  const auto chunk_and_embed = [&] {
    auto chunks = chunker.chunk(doc, metadata);
    for (auto& chunk : chunks) chunk.embedding = embedder.embed(chunk.text, "embedding-default-v1");
    return chunks.size();
  };
  // One untimed pass first, so that the timed ones do not pay for the process's first touch of
  // the heap pages they use.
  std::size_t chunks = chunk_and_embed();
  const auto t0 = Clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(chunks = chunk_and_embed());
  const double ours_ns = ns_since(t0) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
  state.counters["chunks"] = static_cast<double>(chunks);
  state.counters["baseline_ns"] = base_ns;
  state.counters["ratio_to_sha256"] = base_ns / ours_ns;
}
BENCHMARK(BM_ChunkAndEmbed)->Unit(benchmark::kMillisecond);

// Chunking alone, to show how the cost splits.
void BM_Chunk(benchmark::State& state) {
  const std::string& doc = document();
  const ingestion::chunker::CharacterChunker chunker;
  benchmark::DoNotOptimize(chunker.chunk(doc, {}));
  for (auto _ : state) benchmark::DoNotOptimize(chunker.chunk(doc, {}));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_Chunk)->Unit(benchmark::kMillisecond);

void BM_Sha256(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) benchmark::DoNotOptimize(core::hashing::sha256(doc));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_Sha256)->Unit(benchmark::kMillisecond);

std::uint64_t bytes_in(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

constexpr std::size_t kIngestDocuments = 1000;
constexpr std::size_t kIngestDocumentBytes = 5000;

// 1,000 different 5 KB slices of the prose document; each cuts into about six chunks.
const std::vector<std::string>& ingest_documents() {
  static const std::vector<std::string> docs = [] {
    const std::string& doc = document();
    std::vector<std::string> out;
    for (std::size_t i = 0; i < kIngestDocuments; ++i) out.push_back(doc.substr(i * 7919, kIngestDocumentBytes));
    return out;
  }();
  return docs;
}

// One IngestionProcessor::ingest_as per iteration (one document, one commit) as the server's ingest
// tool calls it, into a store opened fresh before the first, without a job queue. Each ingest is
// followed by a bare write + fsync of as many bytes as its commit added to the graph log, to
// another file in the same directory, so that both see the same disk at the same moment.
void BM_IngestPlainText(benchmark::State& state) {
  BenchDir dir;
  const std::filesystem::path wal_path = dir.path / "graph.wal";
  auto opened = storage::repo::Repository::open(storage::repo::RepositoryOptions::create(wal_path, dir.path / "snapshots"));
  if (!opened) std::abort();
  const auto processor = ingestion::processor::IngestionProcessor::create(std::move(*opened));
  const auto principal = core::access::Principal("local-agent", "local").with_roles({"admin"});
  const auto policy = core::access::AccessPolicy::default_policy();
  const core::access::ResourceContext resource{.tenant = "local"};
  const RawAppendFile raw_file(dir.path / "raw.bin");
  const auto& docs = ingest_documents();
  std::vector<char> raw;
  double ours_ns = 0;
  double base_ns = 0;
  std::size_t next = 0;
  std::size_t nodes = 0;
  for (auto _ : state) {
    core::model::IngestionRequest request{core::model::TextRequest{.content = docs[next++ % docs.size()]}};
    const std::uint64_t before = bytes_in(wal_path);
    auto t0 = Clock::now();
    auto ids = processor.ingest_as(std::move(request), principal, policy, resource);
    ours_ns += ns_since(t0);
    if (!ids) std::abort();
    nodes += ids->size();
    raw.assign(bytes_in(wal_path) - before, 'x');
    t0 = Clock::now();
    raw_file.write_fsync(raw);
    base_ns += ns_since(t0);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["docs_per_s"] = n * 1e9 / ours_ns;
  state.counters["chunks_per_doc"] = static_cast<double>(nodes) / n;
  report_against_raw_fsync(state, ours_ns, base_ns);
}
BENCHMARK(BM_IngestPlainText)->Iterations(kIngestDocuments)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
