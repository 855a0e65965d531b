#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <limits>
#include <span>
#include <string>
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
// Removals and renames are checked against the key table: a remove or rename that does not
// complete for a key the index holds is an error, never "not held".
//
// Thread safety is usearch's: adds and searches may run concurrently, each on its own thread slot
// (a search without one takes any free slot); removes, renames, reservations and loads need the
// index to themselves. The owner provides that exclusion.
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
  // when it does not load, bytes are left after it, or it is not in this class's configuration
  // (metric, scalar kind, one vector per key) or holds no vector.
  [[nodiscard]] static Result<NativeIndex> load(std::span<const std::byte> serialized, std::size_t thread_slots);

  std::size_t dimensions() const noexcept { return index_.dimensions(); }
  // The entries held.
  std::size_t size() const noexcept { return index_.size(); }
  std::size_t capacity() const noexcept { return index_.capacity(); }
  // Slots of removed entries that the next adds reuse before taking new ones.
  std::size_t freed_slots() const noexcept;
  // Room for `wanted` entries and `thread_slots` concurrent callers.
  [[nodiscard]] Result<void> reserve(std::size_t wanted, std::size_t thread_slots);

  // Adds `vector` (dimensions() floats) under `key`, which must not be held, on thread slot `slot`.
  [[nodiscard]] Result<void> add(std::uint64_t key, std::span<const float> vector, std::size_t slot) noexcept;
  bool contains(std::uint64_t key) const noexcept;
  // Copies the vector of `key` into `out` (dimensions() floats); false when it is not held.
  bool get(std::uint64_t key, std::span<float> out) const noexcept;
  // Removes the entry of `key`: true when it was held and is gone, false when it was not held,
  // an error when it was held and the library did not remove it (it is still held).
  [[nodiscard]] Result<bool> remove(std::uint64_t key) noexcept;
  // Moves the entry of `from` (held) to the key `to` (not held), keeping its vector and its place
  // in the graph. An error when the library did not complete the move; the entry then stays
  // under `from` as far as the library lets it.
  [[nodiscard]] Result<void> rename(std::uint64_t from, std::uint64_t to) noexcept;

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
      const auto keep = [&accept](unum::usearch::default_key_t key) noexcept {
        return accept(static_cast<std::uint64_t>(key));
      };
      return matches(index_.filtered_search(query.data(), wanted, keep));
    });
  }
  // The distance of two vectors of dimensions() floats by the index's own metric.
  float distance(std::span<const float> a, std::span<const float> b) const noexcept;
  // Sets the beam of later searches (kExpansionSearch by default); for a caller holding the index
  // to itself.
  void set_search_expansion(std::size_t expansion) noexcept { index_.change_expansion_search(expansion); }

  // The serialized form, handed to `output` piece by piece; an error when `output` refuses a
  // piece or the library fails.
  [[nodiscard]] Result<void> save(const std::function<bool(std::span<const std::byte>)>& output) const noexcept;
  // Every key held, in no order.
  std::vector<std::uint64_t> keys() const;
  // Heap bytes by usearch's own estimate.
  std::size_t memory_usage() const noexcept { return index_.memory_usage(); }

 private:
  explicit NativeIndex(unum::usearch::index_dense_t index) noexcept : index_(std::move(index)) {}
  // A search's matches, or its error.
  static Result<std::vector<Match>> matches(unum::usearch::index_dense_t::search_result_t result);

  unum::usearch::index_dense_t index_;
};

}  // namespace storage::index::hnsw
