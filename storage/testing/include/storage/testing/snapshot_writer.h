#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>
#include <vector>

#include "storage/archive/archive_error.h"
#include "storage/graph/graph_state.h"
#include "storage/snapshot/graph_snapshot.h"

// Builds snapshot files for tests and benchmarks. The system itself never writes one: snapshot
// files come from outside, and this library is linked only into test and benchmark programs.
namespace storage::testing {

// The file bytes of `snapshot`, in the layout of snapshot_format.h. Error: EncodeFailed when a
// text, a list or the file is too large for the archive format.
[[nodiscard]] std::expected<std::vector<std::byte>, archive::ArchiveError> encode_snapshot(
    const snapshot::GraphSnapshot& snapshot);

// Writes `bytes` as the snapshot file of `lsn` in `directory` (created when missing) and returns
// its path. Error: the failed file operation's error.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> write_snapshot_bytes(
    const std::filesystem::path& directory, std::uint64_t lsn, const std::vector<std::byte>& bytes);

// Encodes `snapshot` and writes it as the file of its own lsn. Error: as above, an encoding
// failure as std::errc::value_too_large.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> write_snapshot_file(
    const std::filesystem::path& directory, const snapshot::GraphSnapshot& snapshot);

// The snapshot of `state` at `lsn`: nodes ascending by id; for each node in that order its
// outgoing adjacency entries in stored order (adjacency lists of sources that are not nodes are not
// reachable and left out); idempotency records by key and edge properties by key, both sorted.
snapshot::GraphSnapshot snapshot_of(const graph::GraphState& state, std::uint64_t lsn);

}  // namespace storage::testing
