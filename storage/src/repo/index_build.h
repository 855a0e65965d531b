#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/concurrency/join_handle.h"
#include "core/model/embedding.h"

namespace storage::repo {

// The repository's build of its vector index in the background: after an open that could not use
// an index file, or to compact the live index, which answers meanwhile (kept out of repository.h,
// whose includers need not see it). See Repository::run_index_build for the steps.
struct IndexBuild {
  // Set before the task starts: whether the build compacts a live index (rather than building the
  // one an open deferred).
  bool compaction = false;
  // Set before the task starts and read by it alone until the built index takes over: the
  // embeddings of the nodes the open left with one (shared with the nodes, so that commits may
  // replace them meanwhile), and the items the build adds, borrowing from them.
  std::vector<core::model::Embedding> embeddings;
  std::vector<std::pair<std::uint64_t, std::span<const float>>> items;
  // Guarded by store_mu_: the ids whose vectors commits changed while the build runs, in commit
  // order, to be brought into the built index before it takes over.
  std::vector<std::uint64_t> changed;
  // Guarded by store_mu_: set when the build failed; commits then note no changes for it.
  bool failed = false;
  // Set when the repository is destroyed: the task's adds end early (see
  // HnswIndex::insert_many_unless_stopped) and it ends without letting its index take over.
  std::atomic<bool> stop{false};
  core::concurrency::JoinHandle task;
};

}  // namespace storage::repo
