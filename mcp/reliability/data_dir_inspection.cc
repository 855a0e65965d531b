#include "data_dir_inspection.h"

#include <chrono>
#include <cstdint>
#include <fstream>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"
#include "jobs/durable/durable_job_queue.h"
#include "storage/wal/wal_frame.h"

namespace mcp::reliability {

std::unique_ptr<storage::repo::Repository> open_store(const std::filesystem::path& data_dir) {
  auto opened = storage::repo::Repository::open(
      storage::repo::RepositoryOptions::create(data_dir / "graph.wal", data_dir / "snapshots"));
  if (!opened) {
    ADD_FAILURE() << "graph store does not open: " << message(opened.error());
    return nullptr;
  }
  return std::move(*opened);
}

namespace {

// The queue of a copy of the job log of `data_dir`; nullopt (and a failure of the calling test) when
// the log cannot be copied or does not open.
std::optional<jobs::durable::OpenedQueue> open_job_log_copy(const std::filesystem::path& data_dir) {
  core::testing::TempDir scratch;
  const std::filesystem::path copy = scratch.path() / "jobs.wal";
  std::error_code ec;
  std::filesystem::copy_file(data_dir / "jobs.wal", copy, ec);
  if (ec) {
    ADD_FAILURE() << "jobs.wal cannot be copied: " << ec.message();
    return std::nullopt;
  }
  auto opened = jobs::durable::DurableJobQueue::open(copy, jobs::durable::JobQueueConfig{});
  if (!opened) {
    ADD_FAILURE() << "jobs.wal does not open: " << message(opened.error());
    return std::nullopt;
  }
  return std::move(*opened);
}

}  // namespace

std::optional<std::size_t> pending_job_count(const std::filesystem::path& data_dir) {
  auto opened = open_job_log_copy(data_dir);
  if (!opened) return std::nullopt;
  return opened->queue->pending().size();
}

std::optional<std::uint64_t> enqueued_job_count(const std::filesystem::path& data_dir) {
  auto opened = open_job_log_copy(data_dir);
  if (!opened) return std::nullopt;
  return opened->queue->stats().enqueued;
}

std::optional<std::vector<std::uint64_t>> nodes_without_jobs(const std::filesystem::path& data_dir,
                                                             const std::vector<std::uint64_t>& node_ids) {
  auto opened = open_job_log_copy(data_dir);
  if (!opened) return std::nullopt;
  return opened->queue->nodes_without_jobs(node_ids);
}

std::optional<std::uint64_t> dead_lettered_job_count(const std::filesystem::path& data_dir) {
  auto opened = open_job_log_copy(data_dir);
  if (!opened) return std::nullopt;
  return opened->queue->stats().dead_lettered;
}

bool wait_for_no_pending_jobs(const std::filesystem::path& data_dir, int attempts) {
  for (int i = 0; i < attempts; ++i) {
    const auto pending = pending_job_count(data_dir);
    if (!pending) return false;
    if (*pending == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::vector<LogFrame> log_frames(const std::filesystem::path& path) {
  // Only the headers are read, each at the end of the frame before it: a caller polling a growing
  // log (under a sanitizer, where reading every payload byte takes tens of milliseconds) sees a
  // frame soon after it is written. A log being written only grows: the bytes before `size` stay
  // as they are.
  std::vector<LogFrame> frames;
  std::error_code ec;
  const std::uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return frames;
  std::ifstream in(path, std::ios::binary);
  storage::wal::FrameHeaderBytes header_bytes;
  std::uint64_t at = 0;
  while (size - at >= storage::wal::WalFrame::kHeaderSize) {
    in.seekg(static_cast<std::streamoff>(at));
    if (!in.read(reinterpret_cast<char*>(header_bytes.data()), static_cast<std::streamsize>(header_bytes.size()))) {
      break;
    }
    const auto header = storage::wal::decode_frame_header(header_bytes);
    const std::uint64_t end = at + storage::wal::WalFrame::kHeaderSize + header.len;
    if (end > size) break;
    frames.push_back(LogFrame{header.lsn, at, header.len});
    at = end;
  }
  return frames;
}

}  // namespace mcp::reliability
