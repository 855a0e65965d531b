#pragma once

// What every benchmark program shares: the clock, a scratch directory, and the bare write + fsync
// that durable work is measured against. Each failure aborts: a benchmark has no one to report to.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double ns_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

// A fresh directory for one benchmark, removed afterwards. It lies under ORBELANTH_BENCH_DIR, else
// under the system's temporary directory.
struct BenchDir {
  BenchDir() {
    const char* root = std::getenv("ORBELANTH_BENCH_DIR");
    std::string pattern =
        ((root != nullptr ? std::filesystem::path(root) : std::filesystem::temp_directory_path()) /
         "orbelanth-bench-XXXXXX")
            .string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~BenchDir() { std::filesystem::remove_all(path); }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  std::filesystem::path path;
};

// The baseline of a durable append: a file opened for appending, to which each call makes one bare
// write and one fsync.
class RawAppendFile {
 public:
  explicit RawAppendFile(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd_ < 0) std::abort();
  }
  ~RawAppendFile() { ::close(fd_); }
  RawAppendFile(const RawAppendFile&) = delete;
  RawAppendFile& operator=(const RawAppendFile&) = delete;

  // Writes `bytes` (any contiguous container of one-byte elements) in one call, then syncs.
  template <typename Bytes>
  void write_fsync(const Bytes& bytes) const {
    static_assert(sizeof(*bytes.data()) == 1);
    if (::write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    if (::fsync(fd_) != 0) std::abort();
  }

 private:
  int fd_;
};

// Nanoseconds spent reading `path` from its start to its end in 64 KiB reads: the plain read that
// the opening of a file is measured against.
inline double sequential_read_ns(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  std::vector<char> buffer(std::size_t{1} << 16);
  const auto t0 = Clock::now();
  while (::read(fd, buffer.data(), buffer.size()) > 0) benchmark::DoNotOptimize(buffer.data());
  const double ns = ns_since(t0);
  ::close(fd);
  return ns;
}

// Reports the totals of a loop that ran ours and the bare write + fsync in turns: ours_ns and
// baseline_ns per iteration, and ratio_to_raw_fsync = baseline / ours (1.0 = as fast as the bare
// syncs).
inline void report_against_raw_fsync(benchmark::State& state, double ours_ns, double base_ns) {
  const auto n = static_cast<double>(state.iterations());
  state.counters["ours_ns"] = ours_ns / n;
  state.counters["baseline_ns"] = base_ns / n;
  state.counters["ratio_to_raw_fsync"] = base_ns / ours_ns;
}

}  // namespace bench
