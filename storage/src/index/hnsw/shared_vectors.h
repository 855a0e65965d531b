#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace storage::index::hnsw {

// The bookkeeping that lets the HNSW index hold each distinct vector once. Nodes often carry
// vectors equal bit for bit (the same text embedded again: a repeated chunk, a note stored twice),
// and an HNSW graph with many entries at distance 0 from each other traps its searches among them.
// So the native index holds one entry per distinct vector, keyed by the id of one node that holds
// it (the entry's key), and this class keeps the rest:
// - a content hash of every stored vector, to find the entry an equal vector belongs to;
// - for each entry that more than one node shares, the ids of all of them (the key among them),
//   ascending.
// An entry that one node holds alone (the common case) costs one hash entry here and nothing else.
//
// Invariant: no two stored vectors are equal bit for bit; every id of a group but its key is
// absent from the native index. Plain value: not thread-safe; the index guards it with its lock.
class SharedVectors {
 public:
  // A hash of the vector's bytes (its floats' bit patterns, so 0.0 and -0.0 differ).
  [[nodiscard]] static std::uint64_t content_hash(std::span<const float> vector) noexcept;

  // Records that the entry `key` holds a vector of content hash `hash`.
  void store(std::uint64_t hash, std::uint64_t key);
  // Forgets the entry `key` of content hash `hash` (nothing when it is not recorded).
  void unstore(std::uint64_t hash, std::uint64_t key) noexcept;
  // The first recorded entry of content hash `hash` for which `same(key)` holds (the caller
  // compares the vectors), or nullopt.
  template <typename Same>
  [[nodiscard]] std::optional<std::uint64_t> find_stored(std::uint64_t hash, const Same& same) const {
    const auto [first, last] = stored_.equal_range(hash);
    for (auto it = first; it != last; ++it) {
      if (same(it->second)) return it->second;
    }
    return std::nullopt;
  }

  // Whether `id` shares its vector with another node.
  [[nodiscard]] bool shared(std::uint64_t id) const noexcept { return group_of_.contains(id); }
  // The key of the entry that holds the vector of `id`: `id` itself unless it shares.
  [[nodiscard]] std::uint64_t key_of(std::uint64_t id) const noexcept;
  // The ids sharing the vector of `id`, ascending, `id` among them; empty when it shares with none.
  // Valid until the next change.
  [[nodiscard]] std::span<const std::uint64_t> sharers(std::uint64_t id) const noexcept;

  // Adds `id` (held by no entry) to the ids sharing the stored vector of `key` (content hash
  // `hash`).
  void join(std::uint64_t key, std::uint64_t hash, std::uint64_t id);
  // Takes the shared `id` out of its group. When `id` was the entry's key, the smallest id left
  // becomes the key (the caller has renamed the native entry to it). A group left with one id
  // is dissolved: that id holds the entry alone.
  void leave(std::uint64_t id);
  // Heap bytes of the content hashes of the stored vectors (one an entry).
  [[nodiscard]] std::size_t hash_bytes() const noexcept;
  // Heap bytes of the groups: the ids sharing entries and the map from each to its group.
  [[nodiscard]] std::size_t sharer_bytes() const noexcept;
  // Room for `entries` stored vectors without rehashing.
  void reserve(std::size_t entries) { stored_.reserve(entries); }

 private:
  struct Group {
    std::uint64_t key = 0;
    std::uint64_t hash = 0;
    // Ascending; at least two while the group is in use.
    std::vector<std::uint64_t> ids;
  };

  void release(std::uint32_t group) noexcept;

  std::unordered_multimap<std::uint64_t, std::uint64_t> stored_;  // content hash -> key
  std::vector<Group> groups_;
  std::vector<std::uint32_t> free_;                         // unused positions of groups_
  std::unordered_map<std::uint64_t, std::uint32_t> group_of_;  // every id of every group
};

}  // namespace storage::index::hnsw
