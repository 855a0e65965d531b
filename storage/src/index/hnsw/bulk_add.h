#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "index/hnsw/native_index.h"

namespace storage::index::hnsw {

// One vector to add: a key (node id) and its vector, borrowed for the call.
using Item = std::pair<std::uint64_t, std::span<const float>>;

// The stop of an add that runs to its end.
inline constinit const std::atomic<bool> kNeverStop{false};

// What a bulk add left: how many of its vectors the index holds, and whether it ran to its end.
struct BulkAdded {
  std::size_t added = 0;
  bool finished = true;
};

// The capacity a native index starts with; it then at least doubles each time it grows.
inline constexpr std::size_t kMinCapacity = 64;

// Grows the capacity of `index` to `wanted` entries and `thread_slots` concurrent callers; false,
// with a warning logged, when it cannot. The native index never grows by itself: an add beyond
// its capacity fails, and one without thread slots (a fresh index) writes out of bounds.
bool grow(NativeIndex& index, std::size_t wanted, std::size_t thread_slots);

// Adds `distinct` (vectors of the index's dimension, under distinct keys the index does not hold,
// no two equal) to `index`, reserving room for all of them first (a failed reservation is logged
// as a warning and adds none). Each failed add is logged in item order and leaves its key out.
//
// Until the index holds 256 vectors the items are added by one thread, in order. The rest, when at
// least two, are added concurrently by the calling thread and tasks of the shared pool (one worker per
// hardware thread, at most `thread_slots` and one per item). Concurrent adds of mutually close
// vectors (one document's chunks) miss each other and can leave some of them unreachable by a
// search for their own vector, so a batch of at most 1024 is added in groups, each by one thread in
// item order: two items closer to each other than `link_radius` (the median distance of the ten
// nearest neighbours of the last such batch's vectors, which this call updates) share a group. Then
// each vector whose add ran side by side with another's is searched for (10 results); one not found
// is added again in place by one thread (NativeIndex::readd: it links anew and keeps every link that
// led to it), and so is, in a batch of at most 1024, the later of two vectors whose adds ran side
// by side and that lie within each other's ten nearest neighbours. Re-added vectors are checked
// again, up to three rounds in all.
//
// `stop` is read before each add, each search of the check and each re-add; once it is set the
// call returns within about one add per thread, with `finished` false and the vectors added so far
// held. Needs the index to itself but for the adds and searches it runs side by side.
[[nodiscard]] BulkAdded add_distinct(NativeIndex& index, std::span<const Item> distinct, std::size_t thread_slots,
                                     float& link_radius, const std::atomic<bool>& stop);

}  // namespace storage::index::hnsw
