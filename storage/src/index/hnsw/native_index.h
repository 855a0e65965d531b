#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <usearch/index_dense.hpp>

namespace storage::index::hnsw {

// The error of a throw: its text, or an empty one when memory for it has run out too.
inline std::unexpected<std::string> thrown_error(const char* what) noexcept {
  try {
    return std::unexpected(std::string(what));
  } catch (...) {
    return std::unexpected(std::string());
  }
}

// Runs `f`, which returns a NativeIndex::Result, turning a throw into its error text.
template <typename F>
auto call_native(F&& f) noexcept -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    return thrown_error(e.what());
  } catch (...) {
    return thrown_error("unknown exception");
  }
}

// One usearch HNSW index (index_dense) in this system's configuration: cosine metric
// (usearch_cosine_metric), 32-bit floats, connectivity 16, expansion 128 when adding and 64 when
// searching, one vector per key.
// Every call into the library goes through this class: usearch reports failures as values or
// throws (allocation, its debug assertions), and both come back here as an error text. Callers
// name entries by their keys (node ids; usearch reserves the largest u64, kReservedKey).
//
// usearch itself keys each entry by an entry number of this class, handed out in order and never
// reused, and this class maps keys to entry numbers. A removed entry stays in the graph as a
// tombstone: its links stay, so searches that pass through it keep their way, and it is out of
// every result, count and read. Nothing is ever removed from usearch for good, so no slot takes
// another vector and no link is lost: an add takes a new entry, a rename only moves a key to
// another entry number, and a re-add links an entry anew in its own slot (or, short of memory,
// leaves it a tombstone and takes a new entry). An add of a vector equal bit for bit to a
// tombstone's takes that tombstone back as it stands instead: entries at distance 0 from each other
// trap the graph's searches among them, so the graph holds each vector once, tombstones included. Tombstones go only with the whole index (a rebuild from the held vectors).
//
// Thread safety is usearch's: adds (under distinct keys) and searches may run concurrently, each
// on its own thread slot (a search without one takes any free slot), but no search while an add
// runs. Removes, renames, reservations and loads need the index to themselves. The owner provides
// that exclusion.
class NativeIndex {
 public:
  template <typename T>
  using Result = std::expected<T, std::string>;
  // A search result: an entry's key and its cosine distance to the query.
  using Match = std::pair<std::uint64_t, float>;

  // The key usearch keeps for itself.
  static constexpr std::uint64_t kReservedKey = std::numeric_limits<std::uint64_t>::max();
  static constexpr std::size_t kConnectivity = 16;
  static constexpr std::size_t kExpansionAdd = 128;
  static constexpr std::size_t kExpansionSearch = 64;

  // A new, empty index of vectors of `dimensions` floats, without capacity (reserve first).
  [[nodiscard]] static Result<NativeIndex> create(std::size_t dimensions);
  // The index `serialized` (a whole output of `save`) holds, with `thread_slots` slots. Refused
  // when it does not load, is not in this class's configuration (metric, scalar kind, one vector
  // per key), holds a slot that usearch freed, holds no entry but tombstones, or its key table
  // (after usearch's form) is damaged: not the exact length, entry numbers not ascending or not in
  // the index, a key repeated or reserved, or entry numbers far beyond the entries' count.
  [[nodiscard]] static Result<NativeIndex> load(std::span<const std::byte> serialized, std::size_t thread_slots);

  std::size_t dimensions() const noexcept { return index_.dimensions(); }
  // The entries held (tombstones are not).
  std::size_t size() const noexcept { return entry_of_.size(); }
  // The entries in the graph that hold nothing: removed and replaced vectors (and failed adds and re-adds).
  std::size_t tombstones() const noexcept { return index_.size() - entry_of_.size(); }
  // The tombstones that removes left (a replacement's included), not failed adds or re-adds: what
  // the owner's changes cost the graph, where a rebuild's own failures cost it nothing to undo. A
  // loaded index counts every tombstone it was saved with, since its form does not tell them apart.
  std::size_t removed() const noexcept { return removed_; }
  std::size_t capacity() const noexcept { return index_.capacity(); }
  // The capacity `adds` more adds need: every entry in the graph, and one more for each add.
  std::size_t capacity_for(std::size_t adds) const noexcept { return index_.size() + adds; }
  // Room for `wanted` entries and `thread_slots` concurrent callers.
  [[nodiscard]] Result<void> reserve(std::size_t wanted, std::size_t thread_slots);

  // Adds `vector` (dimensions() floats) under `key`, which must not be held, on thread slot
  // `slot`: as a new entry, or as the tombstone holding an equal vector. A failed add holds nothing
  // under `key` (what usearch kept of it is a tombstone).
  [[nodiscard]] Result<void> add(std::uint64_t key, std::span<const float> vector, std::size_t slot) noexcept;
  // Adds the vector of `key` (held) again in its own entry and slot: the entry links to its nearest
  // entries anew and they link back, and every link that led to it stays, so the vector keeps each
  // way in it had. Needs no capacity and leaves no tombstone. An error, changing nothing, when
  // `key` is not held or memory runs out before the slot is freed. When the add into the freed slot
  // fails (memory runs out), the slot stays in the graph as a tombstone, its links kept, and the
  // vector is added as a new entry, as any add, growing the capacity by one where it is full: a
  // success when that add holds it, else an error with `key` no longer held. Needs the index to
  // itself.
  [[nodiscard]] Result<void> readd(std::uint64_t key) noexcept;
  bool contains(std::uint64_t key) const noexcept { return entry_of_.contains(key); }
  // Copies the vector of `key` into `out` (dimensions() floats); false when it is not held.
  bool get(std::uint64_t key, std::span<float> out) const noexcept;
  // Removes the entry of `key` (it becomes a tombstone): true when it was held, false when not.
  [[nodiscard]] Result<bool> remove(std::uint64_t key) noexcept;
  // Moves the entry of `from` (held) to the key `to` (not held), keeping its vector and its place
  // in the graph. An error, changing nothing, when `from` is not held or `to` is.
  [[nodiscard]] Result<void> rename(std::uint64_t from, std::uint64_t to) noexcept;

  // The `wanted` nearest entries to `query`, nearest first, on thread slot `slot` (any free one
  // by default). With tombstones, a search for 2 * `wanted` entries, tombstones among them, and
  // where fewer than `wanted` held ones are among those, a search that passes tombstones by.
  [[nodiscard]] Result<std::vector<Match>> search(std::span<const float> query, std::size_t wanted,
                                                  std::size_t slot = unum::usearch::index_dense_t::any_thread()) const noexcept;
  // The same among the entries whose key `accept` accepts (called from the searching thread,
  // must not throw); the walk goes on until it has found `wanted` of them or run out of entries.
  template <typename Accept>
  [[nodiscard]] Result<std::vector<Match>> search_among(std::span<const float> query, std::size_t wanted,
                                                        const Accept& accept) const noexcept {
    return call_native([&]() -> Result<std::vector<Match>> {
      const auto keep = [this, &accept](unum::usearch::default_key_t entry) noexcept {
        const std::uint64_t key = key_of(entry);
        return key != kTombstone && accept(key);
      };
      return matches(index_.filtered_search(query.data(), wanted, keep));
    });
  }
  // The distance of two vectors of dimensions() floats by the index's own metric.
  float distance(std::span<const float> a, std::span<const float> b) const noexcept;
  // Sets the beam of later searches (kExpansionSearch by default); for a caller holding the index
  // to itself.
  void set_search_expansion(std::size_t expansion) noexcept { index_.change_expansion_search(expansion); }

  // The serialized form, handed to `output` piece by piece: usearch's, then the key table (see
  // load). An error when `output` refuses a piece or the library fails.
  [[nodiscard]] Result<void> save(const std::function<bool(std::span<const std::byte>)>& output) const noexcept;
  // Every key held, in no order.
  std::vector<std::uint64_t> keys() const;
  // Heap bytes: usearch's own estimate (tombstones included) and the key table's.
  std::size_t memory_usage() const noexcept;

 private:
  // What key_of answers for a tombstone (never a key: usearch reserves it).
  static constexpr std::uint64_t kTombstone = kReservedKey;

  explicit NativeIndex(unum::usearch::index_dense_t index) noexcept : index_(std::move(index)) {}
  // The key of entry number `entry`; kTombstone for a tombstone.
  std::uint64_t key_of(std::uint64_t entry) const noexcept { return entry < key_of_.size() ? key_of_[entry] : kTombstone; }
  // Adds `vector` as a new entry on thread slot `slot`; its entry number.
  Result<std::uint64_t> add_entry(std::span<const float> vector, std::size_t slot);
  // Writes `entry` as the key of the one slot usearch marks free: the slot a failed add into a
  // freed slot took off usearch's list, which is in no other way reachable.
  void mark_taken_slot(std::uint64_t entry) noexcept;
  // The end of a re-add whose add into the freed slot failed (`error`): the entry of `held` is a
  // tombstone from here on, and `vector` is added as a new entry, held under the same key, or, when
  // that fails too, the key is no longer held. key_of_ has room for one more entry number.
  Result<void> add_anew(std::unordered_map<std::uint64_t, std::uint64_t>::iterator held, std::span<const float> vector,
                        std::unexpected<std::string> error) noexcept;
  // Content hash of a tombstone's vector -> its entry number.
  using TombstoneHashes = std::unordered_multimap<std::uint64_t, std::uint64_t>;

  // Holds `key` (not held) in `entry` (a new entry, or a tombstone taken back).
  void hold(std::uint64_t key, std::uint64_t entry);
  // Makes `entry` (held) a tombstone, findable by its vector's content hash.
  void bury(std::uint64_t entry);
  // Holds `key` (not held) in the tombstone `it` points at, taking it back.
  void take_back(std::uint64_t key, TombstoneHashes::const_iterator it);
  // The tombstone holding a vector equal bit for bit to `vector`; end() when there is none.
  TombstoneHashes::const_iterator find_tombstone(std::span<const float> vector) const;
  // A search's matches under their keys, or its error.
  Result<std::vector<Match>> matches(unum::usearch::index_dense_t::search_result_t result) const;

  unum::usearch::index_dense_t index_;
  // Key -> entry number, for the entries held.
  std::unordered_map<std::uint64_t, std::uint64_t> entry_of_;
  // Entry number -> key, kTombstone for a tombstone; entry numbers are handed out as its size.
  std::vector<std::uint64_t> key_of_;
  // Content hash of the vector -> entry number, for the tombstones an add may take back (not those
  // of failed adds, whose vectors are unknown, nor those of failed re-adds, which usearch does not
  // find by their entry numbers until the index is saved and loaded).
  TombstoneHashes tombstone_of_hash_;
  // See removed(). Invariant: every tombstone in tombstone_of_hash_ is counted.
  std::size_t removed_ = 0;
  // Guards entry_of_, key_of_, tombstone_of_hash_ and removed_ while adds run
  // concurrently; everything else reads them only while no add runs.
  std::unique_ptr<std::mutex> table_mu_ = std::make_unique<std::mutex>();
};

}  // namespace storage::index::hnsw
