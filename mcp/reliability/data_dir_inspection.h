#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "storage/repo/repository.h"

namespace mcp::reliability {

// The server's graph store opened in this process, as the runtime opens it. Only while no server
// runs on `data_dir` (the store's lock): fails the calling test and returns null otherwise.
std::unique_ptr<storage::repo::Repository> open_store(const std::filesystem::path& data_dir);

// The extraction jobs still pending in the job log of `data_dir`, read from a copy of the log, so
// that it may be called while a server runs there (a frame being written is cut from the copy as
// a torn tail). Unreadable log: fails the calling test and returns nullopt.
std::optional<std::size_t> pending_job_count(const std::filesystem::path& data_dir);

// The number of distinct extraction jobs ever enqueued in the job log of `data_dir`, read as
// pending_job_count reads it. Unreadable log: fails the calling test and returns nullopt.
std::optional<std::uint64_t> enqueued_job_count(const std::filesystem::path& data_dir);

// The ids among `node_ids`, in their order, of the nodes for which the job log of `data_dir` holds
// no extraction job (pending, completed or dead-lettered), read from a copy of the log as
// pending_job_count reads it. Unreadable log: fails the calling test and returns nullopt.
std::optional<std::vector<std::uint64_t>> nodes_without_jobs(const std::filesystem::path& data_dir,
                                                             const std::vector<std::uint64_t>& node_ids);

// The number of distinct extraction jobs the job log of `data_dir` holds dead-lettered, read as
// pending_job_count reads it. Unreadable log: fails the calling test and returns nullopt.
std::optional<std::uint64_t> dead_lettered_job_count(const std::filesystem::path& data_dir);

// Waits, polling the job log, until no extraction job is pending; false when `attempts` polls
// 100 ms apart all found some.
bool wait_for_no_pending_jobs(const std::filesystem::path& data_dir, int attempts = 600);

// One whole frame of a log file: its lsn, the offset of its header and its payload's length.
struct LogFrame {
  std::uint64_t lsn = 0;
  std::uint64_t offset = 0;
  std::uint64_t len = 0;
};
// The whole frames of the log file at `path` (such as "graph.wal"), in file order, read from its
// headers alone, each at the end of the frame before it; a torn tail is left out. It may be called
// while a server appends to the file: frames appended after it took the file's size are left out.
// Unreadable file: no frames.
std::vector<LogFrame> log_frames(const std::filesystem::path& path);

}  // namespace mcp::reliability
