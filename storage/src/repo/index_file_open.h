#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "core/concurrency/join_handle.h"
#include "repo/frame_stamp_check.h"
#include "storage/graph/graph_state.h"
#include "storage/index/hnsw/index_file.h"
#include "storage/wal/frame_stamp.h"

namespace storage::repo {

// The open's use of the vector index file. Before the replay it reads the file's stamp and, when
// the stamp can fit a replay from the starting snapshot, loads the file on a thread of its own while
// the log is replayed; the replay reports every frame, and the ids of the nodes changed after the
// stamp's position are kept. After the replay the loaded index is brought up to date with those
// nodes' vectors and replaces the state's deferred one, or, when anything does not fit, the
// state's index is left deferring for the caller to build.
//
// A file fits when its header and body pass their checks, the frame at its lsn was replayed with
// its CRC, that lsn is at or above the starting snapshot's, and after the update the index holds
// exactly the nodes' embeddings, each node's under its id and bit for bit, all of the file's
// dimension, and nothing else.
//
// Used by one thread; the background load joins before `finish` reads it and in the destructor.
class IndexFileOpen {
 public:
  // `path`: the file; absent: no file is used. `snapshot_lsn`: where the replay starts.
  IndexFileOpen(std::optional<std::filesystem::path> path, std::uint64_t snapshot_lsn);
  ~IndexFileOpen();
  IndexFileOpen(const IndexFileOpen&) = delete;
  IndexFileOpen& operator=(const IndexFileOpen&) = delete;

  // Called for every replayed frame before it is applied: the list the frame's put and deleted
  // node ids go to, or nullptr when they are not needed.
  std::vector<std::uint64_t>* on_frame(const wal::FrameStamp& frame);

  // Ends the open's use of the file: installs the loaded index, or leaves the state's index
  // deferring (with a warning saying why, when a file was there). Returns whether the file was
  // used.
  bool finish(graph::GraphState& state);

  // After a `finish` that used the file: the node puts and deletes the replay applied after the
  // file's position, which the file lacks.
  std::uint64_t changes_after_file() const noexcept { return touched_.size(); }

 private:
  struct Slot {
    std::optional<index::hnsw::LoadedIndexFile> loaded;
  };

  std::optional<std::filesystem::path> path_;
  std::optional<index::hnsw::IndexFileStamp> stamp_;
  // Whether the frame the stamp names was replayed.
  FrameStampCheck frame_check_;
  std::vector<std::uint64_t> touched_;
  std::shared_ptr<Slot> slot_;
  core::concurrency::JoinHandle load_;
};

}  // namespace storage::repo
