#include "index/hnsw/reach_repair.h"

#include <algorithm>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "core/log/log.h"
#include "index/hnsw/log_events.h"

namespace storage::index::hnsw {

namespace {

// A head is found when a search for its own vector returns it among this many results.
constexpr std::size_t kReachableWithin = 10;
// The search near an overwritten vector asks for this many results (its beam is no wider); the
// entries its beam takes in on the way, a few times as many, and those they link to, are the ones
// it proves reachable.
constexpr std::size_t kNearWanted = NativeIndex::kExpansionSearch;

bool stop_set(const std::atomic<bool>& stop) noexcept { return stop.load(std::memory_order_relaxed); }

// The heads of `overwritten` that a search near each overwritten vector does not show reachable,
// each once.
std::vector<std::uint64_t> unproven_heads(const NativeIndex& index,
                                          const std::vector<NativeIndex::Reclaimed>& overwritten) {
  std::vector<std::uint64_t> unproven;
  for (const NativeIndex::Reclaimed& slot : overwritten) {
    if (slot.heads.empty()) continue;
    // A failed search proves nothing: every head is then searched for on its own.
    auto left = slot.vector.empty() ? NativeIndex::Result<std::vector<std::uint64_t>>(slot.heads)
                                    : index.not_reached(slot.vector, kNearWanted, slot.heads, 0);
    const std::vector<std::uint64_t>& heads = left ? *left : slot.heads;
    unproven.insert(unproven.end(), heads.begin(), heads.end());
  }
  std::ranges::sort(unproven);
  const auto [first, last] = std::ranges::unique(unproven);
  unproven.erase(first, last);
  return unproven;
}

// Whether a search for the vector of `key` finds it among kReachableWithin results: first with a
// beam as narrow as the results (a vector found that way is found by a wider beam too), then, for
// the few that misses, with the index's own.
NativeIndex::Result<bool> finds_itself(NativeIndex& index, std::uint64_t key) {
  index.set_search_expansion(kReachableWithin);
  const auto quick = index.finds_itself(key, kReachableWithin, 0);
  index.set_search_expansion(NativeIndex::kExpansionSearch);
  if (quick && *quick) return true;
  return index.finds_itself(key, kReachableWithin, 0);
}

}  // namespace

ReachRestored restore_reach(NativeIndex& index, const std::atomic<bool>& stop) {
  ReachRestored out;
  // Each entry is relinked at most once a call, so that the call ends whatever the vectors.
  std::unordered_set<std::uint64_t> relinked;
  for (std::vector<NativeIndex::Reclaimed> overwritten = index.take_reclaimed(); !overwritten.empty();
       overwritten = index.take_reclaimed()) {
    if (stop_set(stop)) return {std::move(out.lost), false};
    for (const std::uint64_t head : unproven_heads(index, overwritten)) {
      if (stop_set(stop)) return {std::move(out.lost), false};
      if (!index.in_graph(head)) continue;  // reclaimed meanwhile
      const auto found = finds_itself(index, head);
      if (!found) {
        core::log::error(kTarget, fmt::format(kSearchFailed, found.error()));
        continue;
      }
      if (*found || !relinked.insert(head).second) continue;
      const bool held = index.contains(head);
      std::vector<float> vector(index.dimensions());
      if (held) static_cast<void>(index.get(head, vector));
      if (auto done = index.relink(head); !done) {
        core::log::error(kTarget, fmt::format(kInsertFailed, head, done.error()));
        if (held && !index.contains(head)) out.lost.emplace_back(head, std::move(vector));
      }
    }
  }
  return out;
}

}  // namespace storage::index::hnsw
