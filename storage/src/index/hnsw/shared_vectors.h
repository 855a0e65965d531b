#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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
// - for each entry that more than one node shares, the ids of all of them (the key among them).
// An entry that one node holds alone (the common case) costs one hash entry here and nothing else.
//
// Changes are settled in batches. `join` and `leave` cost O(1) each and leave the groups they
// touch unsettled; `settle` then orders each touched group once and hands an entry whose key left
// to the smallest id still sharing it. So n ids joining or leaving one group, in any order, cost
// O(n log n) at the next settle, not a sorted insert or erase each. Between a change and the next
// settle only `find_stored`, `shared`, `key_of`, `join` and `leave` may be called; `leave` of a
// group's ids and `join` to that group must be settled apart (the key may be leaving).
//
// Invariant, once settled: no two stored vectors are equal bit for bit; every id of a group but
// its key is absent from the native index; each group's ids are ascending and at least two.
// Plain value: not thread-safe; the index guards it with its lock.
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
  // Settled only: the ids sharing the vector of `id`, ascending, `id` among them; empty when it
  // shares with none. Valid until the next change.
  [[nodiscard]] std::span<const std::uint64_t> sharers(std::uint64_t id) const noexcept;

  // Adds `id` (held by no entry) to the ids sharing the stored vector of `key` (content hash
  // `hash`).
  void join(std::uint64_t key, std::uint64_t hash, std::uint64_t id);
  // Takes the shared `id` out of its group.
  void leave(std::uint64_t id);

  // How settle moves an entry whose key left its group: `rekey(key, next)` moves the native entry
  // from `key` to `next`, or removes it when `next` is nullopt (every id of the group left);
  // false when the native index refused (and logged why): the entry then stays under `key`.
  using Rekey = std::function<bool(std::uint64_t key, std::optional<std::uint64_t> next)>;
  // Settles every group changed since the last settle: its ids ascending, its key handed on
  // through `rekey` when it left (to the smallest id left), the group dissolved when one id is
  // left (it holds the entry alone), and the hash record moved with the key. When `rekey`
  // refuses, the key stays with the entry and counts as not having left. Returns how many ids
  // that concerned: 0 or 1 a group whose key left.
  std::size_t settle(const Rekey& rekey);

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
    // Ascending up to `sorted`; ids joined since the last settle follow, and ids that left since
    // then are still listed (group_of_ no longer names this group for them).
    std::vector<std::uint64_t> ids;
    std::size_t sorted = 0;
    bool unsettled = false;
    bool key_left = false;
  };

  // The group of `key`, made when `key` holds its entry alone.
  std::uint32_t group_for(std::uint64_t key, std::uint64_t hash);
  void mark_unsettled(std::uint32_t group);
  // Settles one group; returns the ids that count as not having left (see settle).
  std::size_t settle_group(std::uint32_t group, const Rekey& rekey);
  void release(std::uint32_t group) noexcept;

  std::unordered_multimap<std::uint64_t, std::uint64_t> stored_;  // content hash -> key
  std::vector<Group> groups_;
  std::vector<std::uint32_t> free_;                            // unused positions of groups_
  std::vector<std::uint32_t> unsettled_;                       // groups changed since the last settle
  std::unordered_map<std::uint64_t, std::uint32_t> group_of_;  // every id of every group
};

}  // namespace storage::index::hnsw
