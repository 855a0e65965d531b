// Cost of the durable job queue next to the disk work it cannot avoid:
//   enqueue + receive + complete of one job (two records, each written and synced before the call
//   returns) vs a bare write + fsync of two frames of the same sizes.
// Each job is followed by its baseline on another file in the same directory, so that both see the
// same disk at the same moment. Reports jobs_per_second, ours_ns and baseline_ns per job, and
// ratio_to_raw_fsync = baseline / ours (1.0 = as fast as the bare syncs). Files go to
// ORBELANTH_BENCH_DIR, else the system's temporary directory.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "jobs/durable/durable_job_queue.h"

namespace {

using bench::BenchDir;
using bench::Clock;
using bench::ns_since;
using bench::RawAppendFile;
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
  state.counters["ours_ns"] = ours_ns / n;
  state.counters["baseline_ns"] = base_ns / n;
  state.counters["ratio_to_raw_fsync"] = base_ns / ours_ns;
}
BENCHMARK(BM_EnqueueComplete)->Iterations(10'000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
