#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "storage/archive/known_embeddings.h"
#include "storage/graph/graph_state.h"
#include "storage/repo/index_memory.h"
#include "storage/repo/repository_error.h"
#include "storage/snapshot/graph_snapshot.h"
#include "storage/snapshot/snapshot_files.h"
#include "storage/wal/wal_error.h"

// Rebuilding the in-memory graph: from a snapshot file, then from the log frames after it. Used
// by the repository's open and by read views at earlier positions.
namespace storage::repo::replay {

// A rebuilt graph and the log position it stands at.
struct LoadedGraph {
  graph::GraphState state;
  std::uint64_t lsn = 0;
};

// The graph a decoded snapshot holds, built with `options`: every node's embedding put into the
// vector index and the node into the node map (a later node with the same id replaces an earlier
// one), then every edge upserted into the adjacency lists, then the idempotency records and the
// edge properties inserted, a later one with the same key replacing an earlier one. Cannot fail;
// vector-index problems are logged and absorbed by the index.
graph::GraphState rebuild(snapshot::GraphSnapshot snapshot, const IndexMemoryOptions& options);

// The embedding of a node of `nodes` by id (empty for a missing node), for a deferred build;
// `nodes` is borrowed for as long as the lookup is used.
index::hnsw::VectorLookup embedding_lookup(const graph::NodeMap& nodes);

// Builds the vector index of a state from load_snapshot once its replay is done: the index's
// changes were deferred since the state was made, and each node then holding a vector is added
// from its embedding in the node map, in parallel. The index ends with the same ids and vectors as
// applying every change one by one would have left, and the same warnings are logged.
void build_index(graph::GraphState& state);

// The starting graph at or below `target` (no target: no upper bound): the newest snapshot file
// in `directory` (snapshot::find_latest), or an empty graph at lsn 0 when there is no directory or
// no such file. Its vector index defers changes: call build_index after replaying the log. The
// newest file is the only one tried: the log need not hold the frames between an older file and
// it, so starting lower could rebuild a wrong graph. Snapshot files are never changed.
// Errors: Snapshot wrapping Io when the directory exists but cannot be listed, or the newest file
// cannot be read (a directory, say); Deserialization when it does not decode, records another
// lsn than its name, or is not a regular file (a FIFO, say: never waited on).
[[nodiscard]] std::expected<LoadedGraph, RepositoryError> load_snapshot(
    const std::optional<std::filesystem::path>& directory, std::optional<std::uint64_t> target,
    const IndexMemoryOptions& options);

// The starting graph from `file`, the snapshot file snapshot::find_latest chose, as load_snapshot
// gives it once the directory is listed: an empty graph at lsn 0 without a file. Errors: those of
// load_snapshot for the file (Snapshot wrapping Io, Deserialization).
[[nodiscard]] std::expected<LoadedGraph, RepositoryError> load_snapshot_file(
    const std::optional<snapshot::SnapshotFile>& file, const IndexMemoryOptions& options);

// Applies one replayed log frame to `state`, which stands at `snapshot_lsn`: a frame at or below
// that lsn is skipped without being decoded; a later one is decoded and applied in full, and with
// `touched` the ids of the nodes it puts or deletes (whose vectors may change) are appended to it.
// Error: CorruptEntry when the plaintext is not a valid log entry (nothing is applied).
[[nodiscard]] std::expected<void, wal::WalError> apply_wal_frame(std::uint64_t snapshot_lsn,
                                                                 graph::GraphState& state, std::uint64_t lsn,
                                                                 std::span<const std::byte> plaintext,
                                                                 std::vector<std::uint64_t>* touched = nullptr);

// Applies the frames of one replay to a state in order, as apply_wal_frame does, decoding them on
// several threads: frames after the state's lsn are gathered into batches (at most kBatchFrames
// frames or kBatchBytes plaintext bytes); each full batch is decoded by helper threads and then
// applied, one frame after another and in log order, by a thread of its own, while the caller
// gathers the next. Frames at or below the state's lsn are skipped undecoded at once.
// Used by one thread; borrows `state` for its life, and `state` must not be read or changed
// before finish returns. Destroying it before finish waits for the batch being applied and
// applies nothing more. With `known` (borrowed for its life), a node's embedding held there with
// the same floats is shared rather than copied. `log_path` names the log the frames come from in
// the error line of a frame that does not decode.
class FrameApplier {
 public:
  static constexpr std::size_t kBatchFrames = 512;
  static constexpr std::size_t kBatchBytes = std::size_t{32} << 20;

  FrameApplier(std::uint64_t snapshot_lsn, graph::GraphState& state, std::filesystem::path log_path = {},
               const archive::KnownEmbeddings* known = nullptr);

  FrameApplier(const FrameApplier&) = delete;
  FrameApplier& operator=(const FrameApplier&) = delete;
  ~FrameApplier();

  // Takes one replayed frame in log order, the frame of `lsn` whose header lies at byte `offset` of
  // the log; `touched` as apply_wal_frame says, borrowed until finish returns. May hand the
  // gathered batch over, waiting while an earlier one still waits to be applied. Errors, each after
  // an error line naming the log's path, the frame's offset and lsn: CorruptEntry once a frame of an
  // earlier batch did not decode (the frames before it are applied, none after); Io (ENOMEM) once
  // memory ran out while a frame was gathered, decoded or applied ("not enough memory to replay /
  // decode / apply a log frame"): the state may then hold part of that frame and must be dropped;
  // the log itself is sound, and a start with more memory replays it.
  [[nodiscard]] std::expected<void, wal::WalError> add(std::uint64_t lsn, std::uint64_t offset,
                                                       std::vector<std::byte> plaintext,
                                                       std::vector<std::uint64_t>* touched);
  // Decodes and applies all that was taken and waits until it is applied. Error: as add.
  [[nodiscard]] std::expected<void, wal::WalError> finish();

 private:
  struct Frame {
    std::uint64_t lsn;
    std::uint64_t offset;
    std::vector<std::byte> plaintext;
    std::vector<std::uint64_t>* touched;
  };
  struct Decoding;
  struct Crew;
  struct Applying;

  // Starts decoding the gathered batch on the helper threads and queues it to be applied.
  std::expected<void, wal::WalError> post_batch();
  // The applying thread's work: each queued batch, once decoded, applied in order.
  void apply_loop(Applying& applying) noexcept;
  // Applies a decoded batch to the state. Error: CorruptEntry for its first frame that did not
  // decode (logged), after the frames before it; Io (ENOMEM) for a frame that memory did not
  // suffice to decode or apply whole (logged).
  std::expected<void, wal::WalError> apply_batch(Decoding& decoding);
  // Logs `what` naming the log's path and the frame of `lsn` at `offset`; returns Io with ENOMEM.
  wal::WalError no_memory_failure(std::string_view what, std::uint64_t lsn, std::uint64_t offset) const noexcept;

  std::uint64_t snapshot_lsn_;
  graph::GraphState& state_;
  std::filesystem::path log_path_;
  const archive::KnownEmbeddings* known_;
  std::vector<Frame> batch_;
  std::size_t batch_bytes_ = 0;
  // No applying thread could be started: post_batch applies each batch itself.
  bool apply_here_ = false;
  std::optional<wal::WalError> inline_failure_;
  std::unique_ptr<Crew> crew_;
  std::unique_ptr<Applying> applying_;  // last: its thread is stopped and joined first
};

}  // namespace storage::repo::replay
