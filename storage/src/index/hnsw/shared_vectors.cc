#include "index/hnsw/shared_vectors.h"

#include <algorithm>
#include <cstring>

#include "graph/memory_estimate.h"

namespace storage::index::hnsw {

namespace {

constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;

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
  std::size_t at = 0;
  for (; at + 32 <= size; at += 32) {
    for (int l = 0; l < 4; ++l) {
      std::uint64_t word = 0;
      std::memcpy(&word, bytes + at + 8 * l, sizeof(word));
      lane[l] = (lane[l] ^ word) * kMultiplier;
      lane[l] ^= lane[l] >> 32;
    }
  }
  std::uint64_t h = mix(lane[0]) ^ (mix(lane[1]) * 3) ^ (mix(lane[2]) * 5) ^ (mix(lane[3]) * 7);
  for (; at < size; ++at) h = (h ^ bytes[at]) * kMultiplier;
  return mix(h);
}

void SharedVectors::store(std::uint64_t hash, std::uint64_t key) { stored_.emplace(hash, key); }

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

void SharedVectors::join(std::uint64_t key, std::uint64_t hash, std::uint64_t id) {
  std::uint32_t g = 0;
  if (const auto it = group_of_.find(key); it != group_of_.end()) {
    g = it->second;
  } else {
    if (free_.empty()) {
      g = static_cast<std::uint32_t>(groups_.size());
      groups_.emplace_back();
    } else {
      g = free_.back();
      free_.pop_back();
    }
    groups_[g].key = key;
    groups_[g].hash = hash;
    groups_[g].ids.assign({key});
    group_of_.emplace(key, g);
  }
  std::vector<std::uint64_t>& ids = groups_[g].ids;
  // Node ids mostly grow, so a new sharer mostly goes last.
  if (ids.back() < id) {
    ids.push_back(id);
  } else {
    ids.insert(std::ranges::lower_bound(ids, id), id);
  }
  group_of_.emplace(id, g);
}

void SharedVectors::leave(std::uint64_t id) {
  const auto it = group_of_.find(id);
  const std::uint32_t g = it->second;
  group_of_.erase(it);
  Group& group = groups_[g];
  group.ids.erase(std::ranges::lower_bound(group.ids, id));
  if (group.key == id) {
    group.key = group.ids.front();
    unstore(group.hash, id);
    store(group.hash, group.key);
  }
  if (group.ids.size() == 1) {
    group_of_.erase(group.ids.front());
    release(g);
  }
}

void SharedVectors::release(std::uint32_t group) noexcept {
  groups_[group].ids = {};
  free_.push_back(group);
}

std::size_t SharedVectors::hash_bytes() const noexcept { return graph::memory::hash_container_bytes(stored_); }

std::size_t SharedVectors::sharer_bytes() const noexcept {
  std::size_t bytes = graph::memory::hash_container_bytes(group_of_) + groups_.capacity() * sizeof(Group) +
                      free_.capacity() * sizeof(std::uint32_t);
  for (const Group& group : groups_) bytes += group.ids.capacity() * sizeof(std::uint64_t);
  return bytes;
}

}  // namespace storage::index::hnsw
