// Cost of the durable job queue next to the disk work it cannot avoid:
//   enqueue + receive + complete of one job (two records, each written and synced before the call
//   returns) vs a bare write + fsync of two frames of the same sizes;
//   the extraction worker draining 10,000 queued jobs over chunks of 1000 characters: jobs per
//   second, the syncs each job costs (counted at fsync itself), and ratio_to_raw_fsync = jobs/s x
//   syncs per job / bare write + fsync per second in the same directory and run (1.0 = every sync
//   of the worker costs what a bare one does, so the worker is bound by the disk, not the CPU), and
//   sync_share = the part of the worker's time spent inside fsync, measured at the same moments;
//   DurableJobQueue::open of a log of N jobs, each an Enqueue and its Complete record as a drained
//   queue leaves them, vs a plain sequential read of the same file (ratio_to_read = read / open).
// Each job is followed by its baseline on another file in the same directory, so that both see the
// same disk at the same moment. Reports jobs_per_second, ours_ns and baseline_ns per job, and
// ratio_to_raw_fsync = baseline / ours (1.0 = as fast as the bare syncs). Files go to
// ORBELANTH_BENCH_DIR, else the system's temporary directory.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "core/concurrency/watch.h"
#include "jobs/durable/durable_job_queue.h"
#include "jobs/worker/durable_worker.h"
#include "slm/lightweight/keyword_extractors.h"
#include "storage/repo/repository.h"

// Every fsync and fdatasync of the process, counted and timed here on its way to the kernel: this
// program's definitions take the place of the C library's for all code linked into it.
namespace {
std::atomic<std::uint64_t> g_syncs{0};
std::atomic<std::uint64_t> g_sync_ns{0};

int counted_sync(long call, int fd) {
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = static_cast<int>(::syscall(call, fd));
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0);
  g_syncs.fetch_add(1, std::memory_order_relaxed);
  g_sync_ns.fetch_add(static_cast<std::uint64_t>(ns.count()), std::memory_order_relaxed);
  return rc;
}
}  // namespace

extern "C" int fsync(int fd) { return counted_sync(SYS_fsync, fd); }
extern "C" int fdatasync(int fd) { return counted_sync(SYS_fdatasync, fd); }

namespace {

using bench::BenchDir;
using bench::Clock;
using bench::ns_since;
using bench::RawAppendFile;
using bench::report_against_raw_fsync;
using bench::sequential_read_ns;
using namespace jobs::durable;

// The job an ingest makes for a chunk of about 500 characters.
Job sample_job(std::uint64_t node_id) {
  std::string text;
  while (text.size() < 500) text += "Ada Lovelace wrote the first program for Babbage's engine. ";
  text.resize(500);
  return Job{ExtractEntities{node_id, std::move(text), "divudov-uver@1.0.0", "wal-lsn-123456"}};
}

// Frame sizes of the two records of one job: header plus payload.
std::pair<std::size_t, std::size_t> record_frame_sizes() {
  const JobEnvelope envelope{10'000, 0, 1'700'000'000'000, sample_job(10'000)};
  const auto enqueue = encode_wal_record({kJobWalSchemaVersion, {EnqueueOp{envelope}}});
  const auto complete = encode_wal_record({kJobWalSchemaVersion, {CompleteOp{10'000}}});
  if (!enqueue || !complete) std::abort();
  return {storage::wal::WalFrame::kHeaderSize + enqueue->size(), storage::wal::WalFrame::kHeaderSize + complete->size()};
}

void BM_EnqueueComplete(benchmark::State& state) {
  BenchDir dir;
  auto opened = DurableJobQueue::open(dir.path / "jobs.wal", {});
  const RawAppendFile raw(dir.path / "raw.bin");
  if (!opened) std::abort();
  auto& [queue, rx] = *opened;
  const auto [enqueue_bytes, complete_bytes] = record_frame_sizes();
  const std::vector<char> enqueue_frame(enqueue_bytes, 'e');
  const std::vector<char> complete_frame(complete_bytes, 'c');

  std::uint64_t node = 0;
  double ours_ns = 0;
  double base_ns = 0;
  for (auto _ : state) {
    Job job = sample_job(++node);
    auto t0 = Clock::now();
    if (!queue->enqueue(std::move(job))) std::abort();
    auto delivered = rx.receive();
    if (!delivered || !queue->complete(delivered->id)) std::abort();
    ours_ns += ns_since(t0);

    t0 = Clock::now();
    raw.write_fsync(enqueue_frame);
    raw.write_fsync(complete_frame);
    base_ns += ns_since(t0);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["jobs_per_second"] = n / (ours_ns * 1e-9);
  report_against_raw_fsync(state, ours_ns, base_ns);
}
BENCHMARK(BM_EnqueueComplete)->Iterations(10'000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Seconds spent on `rounds` bare writes + fsyncs of 1 KiB appended to `raw`.
double raw_write_fsync_s(const RawAppendFile& raw, int rounds) {
  const std::vector<char> frame(1024, 'r');
  const auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) raw.write_fsync(frame);
  return ns_since(t0) * 1e-9;
}

// A chunk of 1000 characters as ingestion commits it, naming three entities of the default model.
std::string chunk_text(std::uint64_t n) {
  std::string text = "Chunk " + std::to_string(n) + ": the company behind the startup rewrote its tools in Rust. ";
  while (text.size() < 1000) text += "Ada Lovelace wrote the first program for Babbage's engine. ";
  text.resize(1000);
  return text;
}

// The extraction worker draining kJobs jobs queued before it starts, as after a restart: the jobs
// are in "jobs.wal" and their chunk nodes in the graph; open announces them (256 into the channel,
// the rest through deferred deliveries) and the worker runs each to its completion record.
// The disk's speed drifts while other programs use it, so the drain runs in kSegments turns, each
// followed by its share of the baseline: every turn reopens the queue (as a restart would), lets
// the worker complete about kJobs / kSegments jobs and stops it; only the worker's time counts.
void BM_WorkerDrain(benchmark::State& state) {
  constexpr std::uint64_t kJobs = 10'000;
  constexpr std::uint64_t kSegments = 10;
  constexpr int kRawRoundsPerSegment = 100;
  constexpr std::uint64_t kChunksPerCommit = 1000;
  ::setenv("ORBELANTH_LOG", "error", 0);  // the deferred deliveries warn once each
  BenchDir dir;
  const RawAppendFile raw(dir.path / "raw.bin");

  auto opened_repo = storage::repo::Repository::open(
      storage::repo::RepositoryOptions::create(dir.path / "graph.wal", dir.path / "snapshots"));
  if (!opened_repo) std::abort();
  std::shared_ptr<storage::repo::Repository> repo = std::move(*opened_repo);
  for (std::uint64_t first = 1; first <= kJobs; first += kChunksPerCommit) {
    std::vector<storage::graph::GraphMutation> chunks;
    for (std::uint64_t id = first; id < first + kChunksPerCommit; ++id) {
      chunks.push_back({storage::wal::PutNode{{.id = id, .embedding = {}, .text = chunk_text(id),
                                                .properties = {{"tenant", "local"}}}}});
    }
    if (!repo->commit(chunks, {})) std::abort();
  }
  const std::string snapshot_id = repo->current_snapshot_id();
  {
    storage::wal::WalOptions options;
    options.sync_policy.rule = storage::wal::SyncPolicy::EveryN{kJobs + 1};
    auto wal = storage::wal::Wal::open(dir.path / "jobs.wal", options);
    if (!wal) std::abort();
    for (std::uint64_t id = 1; id <= kJobs; ++id) {
      const JobEnvelope envelope{id, 0, 1'700'000'000'000,
                                 Job{ExtractEntities{id, chunk_text(id), "divudov-uver@1.0.0", snapshot_id}}};
      const auto payload = encode_wal_record({kJobWalSchemaVersion, {EnqueueOp{envelope}}});
      if (!payload || !wal->append(std::as_bytes(std::span(*payload)))) std::abort();
    }
    if (!wal->sync()) std::abort();
  }
  auto registry = std::make_shared<slm::registry::ModelRegistry>();
  if (!slm::lightweight::register_builtin_models(*registry)) std::abort();

  double worker_s = 0;
  double raw_s = 0;
  std::uint64_t syncs = 0;
  double sync_s = 0;
  std::uint64_t completed = 0;
  for (auto _ : state) {
    for (std::uint64_t segment = 1; segment <= kSegments; ++segment) {
      auto opened = DurableJobQueue::open(dir.path / "jobs.wal", {});
      if (!opened) std::abort();
      const std::uint64_t target = kJobs * segment / kSegments;
      auto [stop_tx, stop_rx] = core::concurrency::make_watch(false);
      const std::uint64_t syncs0 = g_syncs.load();
      const std::uint64_t sync_ns0 = g_sync_ns.load();
      const std::uint64_t completed0 = opened->queue->stats().completed;
      const auto t0 = Clock::now();
      auto worker = jobs::worker::DurableWorker::spawn(
          jobs::worker::DurableWorker("divudov-uver@1.0.0", repo, registry), opened->queue,
          std::move(opened->announce_rx), stop_rx);
      while (opened->queue->stats().completed < target) std::this_thread::sleep_for(std::chrono::microseconds(200));
      stop_tx.send(true);  // the job in hand still finishes
      if (!worker.join()) std::abort();
      worker_s += ns_since(t0) * 1e-9;
      syncs += g_syncs.load() - syncs0;
      sync_s += static_cast<double>(g_sync_ns.load() - sync_ns0) * 1e-9;
      completed += opened->queue->stats().completed - completed0;

      raw_s += raw_write_fsync_s(raw, kRawRoundsPerSegment);
    }
  }
  if (completed < kJobs) std::abort();

  const double jobs_per_s = static_cast<double>(completed) / worker_s;
  const double syncs_per_job = static_cast<double>(syncs) / static_cast<double>(completed);
  const double raw_per_s = kSegments * kRawRoundsPerSegment / raw_s;
  state.counters["jobs_per_second"] = jobs_per_s;
  state.counters["syncs_per_job"] = syncs_per_job;
  state.counters["raw_fsync_per_second"] = raw_per_s;
  state.counters["ratio_to_raw_fsync"] = jobs_per_s * syncs_per_job / raw_per_s;
  state.counters["sync_share"] = sync_s / worker_s;
}
BENCHMARK(BM_WorkerDrain)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Opens a log of `jobs` jobs, each an Enqueue record of a 100-character chunk followed by its
// Complete record (about 370 bytes per job), as the queue of a drained ingest leaves it: nothing
// is pending after the open, so the time is the log's reading, decoding and rebuild.
void BM_JobLogOpen(benchmark::State& state) {
  const auto jobs = static_cast<std::uint64_t>(state.range(0));
  BenchDir dir;
  const auto path = dir.path / "jobs.wal";
  {
    storage::wal::WalOptions options;
    options.sync_policy.rule = storage::wal::SyncPolicy::EveryN{jobs * 2 + 1};
    auto wal = storage::wal::Wal::open(path, options);
    if (!wal) std::abort();
    for (std::uint64_t id = 1; id <= jobs; ++id) {
      std::string text = "Note " + std::to_string(id) + ": Ada Lovelace wrote the first program for Babbage's engine.";
      text.resize(100, '.');
      const JobEnvelope envelope{id, 0, 1'700'000'000'000 + static_cast<std::int64_t>(id),
                                 Job{ExtractEntities{id * 7919, std::move(text), "divudov-uver@1.0.0",
                                                     "wal-lsn-" + std::to_string(id)}}};
      const auto enqueue = encode_wal_record({kJobWalSchemaVersion, {EnqueueOp{envelope}}});
      const auto complete = encode_wal_record({kJobWalSchemaVersion, {CompleteOp{id}}});
      if (!enqueue || !complete || !wal->append(std::as_bytes(std::span(*enqueue))) ||
          !wal->append(std::as_bytes(std::span(*complete)))) {
        std::abort();
      }
    }
    if (!wal->sync()) std::abort();
  }
  sequential_read_ns(path);  // both measurements start from a warm page cache
  double base_ns = 0;
  double ours_ns = 0;
  for (auto _ : state) {
    base_ns += sequential_read_ns(path);
    const auto t0 = Clock::now();
    auto opened = DurableJobQueue::open(path, {});
    ours_ns += ns_since(t0);
    if (!opened || opened->queue->stats().completed != jobs || opened->queue->stats().pending_count != 0) std::abort();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["ours_ns"] = ours_ns / n;
  state.counters["baseline_ns"] = base_ns / n;
  state.counters["ratio_to_read"] = base_ns / ours_ns;
  state.counters["file_mb"] = static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);
}
BENCHMARK(BM_JobLogOpen)->ArgNames({"jobs"})->Arg(100'000)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
