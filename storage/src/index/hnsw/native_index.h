#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <usearch/index_dense.hpp>

namespace storage::index::hnsw {

// Runs `f`, which returns a NativeIndex::Result, turning a throw into its error text.
template <typename F>
auto call_native(F&& f) noexcept -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("unknown exception"));
  }
}

// One usearch HNSW index (index_dense) in this system's configuration: cosine metric
// (usearch_cosine_metric), 32-bit floats, connectivity 16, expansion 128 when adding and 64 when
// searching, one vector per key.
// Every call into the library goes through this class: usearch reports failures as values or
// throws (allocation, its debug assertions), and both come back here as an error text. Keys are
// node ids; usearch reserves the largest u64 (kReservedKey) to mark removed entries.
//
// Removed entries are parked. A removal keeps the entry in the graph under its key, so that the
// searches that pass through it still do, and leaves it out of everything else: it is not held,
// counted, found, read or saved as an entry. The next add reclaims a parked entry's slot: its own
// when it adds that key again, else any parked one (an index with parked entries gives them back
// before it grows). usearch overwrites a reclaimed slot in place and drops the entry's links to
// its neighbours, so a node whose only way in ran through them can no longer be reached. So each
// reclaim notes what the entry linked to (its heads) and the vector it held, before the slot goes,
// for `restore_reach` to check afterwards (take_reclaimed). `relink` gives an entry new links the
// same way.
//
// Removals and renames are checked against the key table: a remove or rename that does not
// complete for a key the index holds is an error, never "not held".
//
// Thread safety is usearch's: adds and searches may run concurrently, each on its own thread slot
// (a search without one takes any free slot), as long as no add reclaims (reclaimable() is 0);
// removes, renames, relinks, reclaiming adds, reservations and loads need the index to themselves.
// The owner provides that exclusion.
class NativeIndex {
 public:
  template <typename T>
  using Result = std::expected<T, std::string>;
  // A search result: an entry's key and its cosine distance to the query.
  using Match = std::pair<std::uint64_t, float>;
  // What a reclaimed or relinked entry held: its vector and the keys its links led to in the base
  // layer of the graph (parked ones among them), as they stood before its slot was overwritten.
  struct Reclaimed {
    std::vector<float> vector;
    std::vector<std::uint64_t> heads;
  };

  // The key usearch keeps for itself.
  static constexpr std::uint64_t kReservedKey = std::numeric_limits<std::uint64_t>::max();
  static constexpr std::size_t kConnectivity = 16;
  static constexpr std::size_t kExpansionAdd = 128;
  static constexpr std::size_t kExpansionSearch = 64;

  // A new, empty index of vectors of `dimensions` floats, without capacity (reserve first).
  [[nodiscard]] static Result<NativeIndex> create(std::size_t dimensions);
  // The index `serialized` (a whole output of `save`) holds, with `thread_slots` slots. Refused
  // when it does not load, bytes are left after it, it is not in this class's configuration
  // (metric, scalar kind, one vector per key), holds no entry but parked ones, holds a slot that
  // usearch freed (whose links this class no longer knows), or names a parked key it does not hold.
  [[nodiscard]] static Result<NativeIndex> load(std::span<const std::byte> serialized, std::size_t thread_slots);

  std::size_t dimensions() const noexcept { return index_.dimensions(); }
  // The entries held (parked ones are not).
  std::size_t size() const noexcept { return index_.size() - parked_.size(); }
  std::size_t capacity() const noexcept { return index_.capacity(); }
  // The capacity `adds` more adds need: the slots in use, and new ones for the adds that find no
  // slot to reclaim.
  std::size_t capacity_for(std::size_t adds) const noexcept;
  // How many of the next adds reclaim a slot: one for each parked entry (and each slot a failed
  // reclaim left free).
  std::size_t reclaimable() const noexcept { return parked_.size() + unlinked_.size(); }
  // Room for `wanted` entries and `thread_slots` concurrent callers.
  [[nodiscard]] Result<void> reserve(std::size_t wanted, std::size_t thread_slots);

  // Adds `vector` (dimensions() floats) under `key`, which must not be held, on thread slot `slot`;
  // reclaims a slot while reclaimable() > 0 (see the class comment). A failed add after the
  // reclaimed entry was taken off leaves its slot free; the next add reuses it.
  [[nodiscard]] Result<void> add(std::uint64_t key, std::span<const float> vector, std::size_t slot) noexcept;
  bool contains(std::uint64_t key) const noexcept;
  // Copies the vector of `key` into `out` (dimensions() floats); false when it is not held.
  bool get(std::uint64_t key, std::span<float> out) const noexcept;
  // Removes the entry of `key` (parks it): true when it was held and is gone, false when it was
  // not held.
  [[nodiscard]] Result<bool> remove(std::uint64_t key) noexcept;
  // Moves the entry of `from` (held) to the key `to` (not held), keeping its vector and its place
  // in the graph. A parked entry under `to` gives up its slot first (reused by a later add). An
  // error when the library did not complete the move; the entry then stays under `from` as far as
  // the library lets it.
  [[nodiscard]] Result<void> rename(std::uint64_t from, std::uint64_t to) noexcept;

  // Whether `key` names an entry of the graph, held or parked.
  bool in_graph(std::uint64_t key) const noexcept;
  // Adds the entry of `key` (held or parked) again in its own slot, with its own vector, so that
  // it links to its nearest entries anew and they link back; it stays held or parked. Noted for
  // take_reclaimed as a reclaim is. An error when the add fails: a held key is then no longer
  // held (parked keys are just gone), and its slot is free for the next add.
  [[nodiscard]] Result<void> relink(std::uint64_t key) noexcept;
  // What every reclaim and relink since the last call overwrote, in order; forgotten here.
  std::vector<Reclaimed> take_reclaimed() noexcept { return std::exchange(reclaimed_, {}); }

  // The `wanted` nearest entries to `query`, nearest first, on thread slot `slot` (any free one
  // by default).
  [[nodiscard]] Result<std::vector<Match>> search(std::span<const float> query, std::size_t wanted,
                                                  std::size_t slot = unum::usearch::index_dense_t::any_thread()) const noexcept;
  // The same among the entries whose key `accept` accepts (called from the searching thread,
  // must not throw); the walk goes on until it has found `wanted` of them or run out of entries.
  template <typename Accept>
  [[nodiscard]] Result<std::vector<Match>> search_among(std::span<const float> query, std::size_t wanted,
                                                        const Accept& accept) const noexcept {
    return call_native([&]() -> Result<std::vector<Match>> {
      const auto keep = [this, &accept](unum::usearch::default_key_t key) noexcept {
        return !parked_.contains(key) && accept(static_cast<std::uint64_t>(key));
      };
      return matches(index_.filtered_search(query.data(), wanted, keep));
    });
  }
  // Those of `keys` that a search for the `wanted` nearest entries to `query` (parked ones
  // included) neither takes into its beam on its way nor finds linked from one it takes in (among
  // the entries the key links to): the others are reachable from where the search entered the
  // base layer. On thread slot `slot`.
  [[nodiscard]] Result<std::vector<std::uint64_t>> not_reached(std::span<const float> query, std::size_t wanted,
                                                               std::vector<std::uint64_t> keys,
                                                               std::size_t slot) const noexcept;
  // Whether a search for the `wanted` nearest entries to the vector of `key` (held or parked),
  // parked entries included, finds `key`; false when `key` is not in the graph.
  [[nodiscard]] Result<bool> finds_itself(std::uint64_t key, std::size_t wanted, std::size_t slot) const noexcept;
  // The distance of two vectors of dimensions() floats by the index's own metric.
  float distance(std::span<const float> a, std::span<const float> b) const noexcept;
  // Sets the beam of later searches (kExpansionSearch by default); for a caller holding the index
  // to itself.
  void set_search_expansion(std::size_t expansion) noexcept { index_.change_expansion_search(expansion); }

  // The serialized form, handed to `output` piece by piece: usearch's, then, when entries are
  // parked, their keys (see load). An error when `output` refuses a piece or the library fails.
  [[nodiscard]] Result<void> save(const std::function<bool(std::span<const std::byte>)>& output) const noexcept;
  // Every key held, in no order.
  std::vector<std::uint64_t> keys() const;
  // Heap bytes by usearch's own estimate, parked entries included.
  std::size_t memory_usage() const noexcept { return index_.memory_usage(); }

 private:
  explicit NativeIndex(unum::usearch::index_dense_t index) noexcept : index_(std::move(index)) {}
  // A search's matches, or its error.
  static Result<std::vector<Match>> matches(unum::usearch::index_dense_t::search_result_t result);
  // The vector and heads of the entry `key` (in the graph).
  Reclaimed note(std::uint64_t key) const;
  // Takes the entry `key` (in the graph) out of usearch's key table, freeing its slot for the next
  // add; what it held goes to unlinked_ until an add reuses the slot.
  Result<void> unlink(std::uint64_t key);
  // Adds under `key` on thread slot `slot` into the slot that the first of unlinked_ freed (usearch
  // reuses freed slots in the order they were freed); that one then moves to reclaimed_.
  Result<void> add_into_freed(std::uint64_t key, std::span<const float> vector, std::size_t slot);

  unum::usearch::index_dense_t index_;
  // Keys of the parked entries: in usearch's key table, not held.
  std::unordered_set<std::uint64_t> parked_;
  // Slots freed in usearch and not yet reused, oldest first (what each held); empty but after a
  // failed add.
  std::deque<Reclaimed> unlinked_;
  // What reclaims and relinks overwrote since the last take_reclaimed.
  std::vector<Reclaimed> reclaimed_;
};

}  // namespace storage::index::hnsw
