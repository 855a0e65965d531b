/*
 * Keeps the record that lets one native entry stand for several nodes with bit-equal vectors: a
 * multimap from content hash to entry key, and a pool of groups, each listing the ids that share
 * one entry, reached from every member id through group_of_. join and leave do no sorting. They
 * only append an id or drop it from group_of_, then queue the group in unsettled_. settle then
 * orders each queued group, drops ids that left, hands a departed key to the smallest remaining id
 * through the caller's rekey, and frees any group left with one id. Freed slots are reset and
 * reused by group_for through free_.
 */
#include "index/hnsw/shared_vectors.h"

#include <algorithm>
#include <cstring>

#include "graph/memory_estimate.h"

namespace storage::index::hnsw {

namespace {

constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;

// Folds the high bits down around one multiplication, so the lanes' last values spread over all 64
// bits before they are combined.
std::uint64_t mix(std::uint64_t h) noexcept {
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 29;
  return h;
}

}  // namespace

std::uint64_t SharedVectors::content_hash(std::span<const float> vector) noexcept {
  const auto* bytes = reinterpret_cast<const unsigned char*>(vector.data());
  const std::size_t size = vector.size_bytes();
  // Four independent lanes, so that the multiplications overlap; equal vectors are told apart by
  // comparing their bytes, so the hash only has to spread them.
  std::uint64_t lane[4] = {size, kMultiplier, ~size, kMultiplier >> 1};
  // Words are read with memcpy, so the floats need no 8-byte alignment. For example, 10 floats (40
  // bytes) go through one 32-byte block, and their last 8 bytes are left for the byte loop.
  std::size_t at = 0;
  for (; at + 32 <= size; at += 32) {
    for (int l = 0; l < 4; ++l) {
      std::uint64_t word = 0;
      std::memcpy(&word, bytes + at + 8 * l, sizeof(word));
      lane[l] = (lane[l] ^ word) * kMultiplier;
      lane[l] ^= lane[l] >> 32;
    }
  }
  // Each lane gets a different odd multiplier, so vectors whose 8-byte words sit in swapped lanes
  // still hash apart.
  std::uint64_t h = mix(lane[0]) ^ (mix(lane[1]) * 3) ^ (mix(lane[2]) * 5) ^ (mix(lane[3]) * 7);
  // Takes in the bytes after the last full block, at most 31 of them. A 3-float vector (12 bytes)
  // never enters the block loop and is hashed only here.
  for (; at < size; ++at) h = (h ^ bytes[at]) * kMultiplier;
  return mix(h);
}

void SharedVectors::store(std::uint64_t hash, std::uint64_t key) { stored_.emplace(hash, key); }

// Erases only the pair holding `key`. Other keys whose vectors happen to share this hash stay
// recorded.
void SharedVectors::unstore(std::uint64_t hash, std::uint64_t key) noexcept {
  const auto [first, last] = stored_.equal_range(hash);
  for (auto it = first; it != last; ++it) {
    if (it->second == key) {
      stored_.erase(it);
      return;
    }
  }
}

std::uint64_t SharedVectors::key_of(std::uint64_t id) const noexcept {
  const auto it = group_of_.find(id);
  return it == group_of_.end() ? id : groups_[it->second].key;
}

std::span<const std::uint64_t> SharedVectors::sharers(std::uint64_t id) const noexcept {
  const auto it = group_of_.find(id);
  if (it == group_of_.end()) return {};
  return groups_[it->second].ids;
}

// Returns the group `key` already heads. Otherwise it makes one that lists only `key`, which
// counts as sorted.
std::uint32_t SharedVectors::group_for(std::uint64_t key, std::uint64_t hash) {
  if (const auto it = group_of_.find(key); it != group_of_.end()) return it->second;
  std::uint32_t g = 0;
  if (free_.empty()) {
    g = static_cast<std::uint32_t>(groups_.size());
    // Room for every group to be free again, so that release never allocates.
    free_.reserve(groups_.size() + 1);
    groups_.emplace_back();
  } else {
    g = free_.back();
    free_.pop_back();
  }
  Group& group = groups_[g];
  group.key = key;
  group.hash = hash;
  group.ids.assign({key});
  group.sorted = 1;
  group_of_.emplace(key, g);
  return g;
}

void SharedVectors::mark_unsettled(std::uint32_t group) {
  if (groups_[group].unsettled) return;
  groups_[group].unsettled = true;
  unsettled_.push_back(group);
}

// Example: ids {5} and 9 joins, so sorted becomes 2. Then 7 joins, which marks the group
// unsettled, and sorted stays 2 until settle.
void SharedVectors::join(std::uint64_t key, std::uint64_t hash, std::uint64_t id) {
  const std::uint32_t g = group_for(key, hash);
  Group& group = groups_[g];
  // Node ids mostly grow, so a new sharer mostly goes last and the group stays in order.
  const bool in_order = !group.unsettled && group.ids.back() < id;
  group.ids.push_back(id);
  if (in_order) {
    group.sorted = group.ids.size();
  } else {
    mark_unsettled(g);
  }
  group_of_.emplace(id, g);
}

// `id` must be in a group, since the lookup is not checked. Its id stays in the group's list until
// settle filters it out.
void SharedVectors::leave(std::uint64_t id) {
  const auto it = group_of_.find(id);
  const std::uint32_t g = it->second;
  group_of_.erase(it);
  // Settle sees this flag; group.key still names the leaving id so that rekey can move the entry
  // from it.
  if (groups_[g].key == id) groups_[g].key_left = true;
  mark_unsettled(g);
}

std::size_t SharedVectors::settle(const Rekey& rekey) {
  std::size_t stayed = 0;
  for (const std::uint32_t g : unsettled_) stayed += settle_group(g, rekey);
  unsettled_.clear();
  return stayed;
}

std::size_t SharedVectors::settle_group(std::uint32_t g, const Rekey& rekey) {
  Group& group = groups_[g];
  std::vector<std::uint64_t>& ids = group.ids;
  // The ids still sharing: the sorted part and the joined tail merged, those that left dropped.
  const auto middle = ids.begin() + static_cast<std::ptrdiff_t>(group.sorted);
  // Only the tail joined since the last settle is sorted. The merge with the sorted prefix then
  // keeps the whole settle at O(t log t + n).
  std::sort(middle, ids.end());
  std::inplace_merge(ids.begin(), middle, ids.end());
  std::erase_if(ids, [this, g](std::uint64_t id) {
    const auto it = group_of_.find(id);
    return it == group_of_.end() || it->second != g;
  });
  // An id that left and joined again is listed twice; this keeps one.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  std::size_t stayed = 0;
  if (group.key_left) {
    const std::optional<std::uint64_t> next = ids.empty() ? std::nullopt : std::optional(ids.front());
    // On success the hash record follows the key. On refusal the old key is put back in order and
    // mapped again, so the entry stays under it.
    if (rekey(group.key, next)) {
      unstore(group.hash, group.key);
      if (!next) {
        release(g);
        return 0;
      }
      group.key = *next;
      store(group.hash, group.key);
    } else {
      ids.insert(std::ranges::lower_bound(ids, group.key), group.key);
      group_of_.emplace(group.key, g);
      stayed = 1;
    }
  }
  // Example: group {3, 8} where 3 leaves and rekey(3, 8) succeeds. Then 8 holds the entry alone
  // and the group is dissolved.
  if (ids.size() == 1) {
    group_of_.erase(ids.front());
    release(g);
    return stayed;
  }
  group.sorted = ids.size();
  group.unsettled = false;
  group.key_left = false;
  return stayed;
}

// free_ had room reserved in group_for, so this push_back does not allocate.
void SharedVectors::release(std::uint32_t group) noexcept {
  groups_[group] = Group{};
  free_.push_back(group);
}

std::size_t SharedVectors::hash_bytes() const noexcept { return graph::memory::hash_container_bytes(stored_); }

// Counts capacities, not sizes, so memory reserved but unused is included.
std::size_t SharedVectors::sharer_bytes() const noexcept {
  std::size_t bytes = graph::memory::hash_container_bytes(group_of_) + groups_.capacity() * sizeof(Group) +
                      (free_.capacity() + unsettled_.capacity()) * sizeof(std::uint32_t);
  for (const Group& group : groups_) bytes += group.ids.capacity() * sizeof(std::uint64_t);
  return bytes;
}

}  // namespace storage::index::hnsw
