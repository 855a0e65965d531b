#pragma once

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "index/hnsw/native_index.h"

namespace storage::index::hnsw {

// What restore_reach left: the entries it lost (each with the vector it held: a relink whose add
// failed, logged), and whether it ran to its end.
struct ReachRestored {
  std::vector<std::pair<std::uint64_t, std::vector<float>>> lost;
  bool finished = true;
};

// Makes every entry that the reclaims and relinks since the last call may have cut off reachable
// again (NativeIndex::take_reclaimed). An overwritten slot drops the links that ran from it, so
// each entry they led to (a head) must still be reachable: it is when one search near the
// overwritten vector (for all of that slot's heads) takes it into its beam or takes in an entry
// that links to it, or else when a search for its own vector (10 results, parked entries
// included) finds it. If every head is still reachable, so is every entry that was reachable
// through the dropped links. A head that is not found is relinked, which gives it links from its
// nearest entries again; a relink overwrites its slot in turn, so its own heads are checked the
// same way, until no relink is left (each entry is relinked at most once a call).
//
// `stop` is read before each search; once it is set the call returns with `finished` false (the
// index is then meant to be dropped). Needs the index to itself.
[[nodiscard]] ReachRestored restore_reach(NativeIndex& index, const std::atomic<bool>& stop);

}  // namespace storage::index::hnsw
