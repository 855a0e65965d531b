#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/concurrency/permits.h"
#include "storage/index/hnsw/vector_index.h"

namespace storage::index::hnsw {

// The vector index of the in-memory graph: a thin owner of one usearch HNSW index over node
// embeddings, configured with the cosine metric, 32-bit float scalars, connectivity 16, expansion
// 128 when adding and 64 when searching, and one vector per key. The native index is created by
// the first insert of a non-empty vector, whose length fixes the dimension, and destroyed again
// when its last vector is removed. `save` and `load` carry it in usearch's serialized form,
// followed by its key table (which entry holds which id; below); the file around it is its owner's
// (see index_file.h).
//
// A removed or replaced vector's entry stays in the graph as a tombstone, out of every result,
// count and read, so that the searches that pass through it keep their way. Its place is never
// taken by another vector: every add is a new entry, so no link in the graph is ever lost. The
// tombstones go when the index is rebuilt from the held vectors (compaction_due tells the owner
// when that is worth it), or with its last held vector.
//
// Nodes whose vectors are equal bit for bit share one native entry: the native index holds each
// distinct vector once, under the id of one of the nodes holding it (the entry's key), and the
// index keeps the ids sharing each entry beside it. A search finds entries and answers with their
// nodes, so thousands of copies of one vector (a repeated chunk) cost one entry, never fill a
// search's results among themselves, and leave every other vector reachable. When the key's node
// goes, the entry is renamed to the smallest id still sharing it; it goes with the last of them.
// Every operation below treats ids as if each had a vector of its own: `len` counts nodes.
//
// No failure reaches the caller: a failed native call is logged (target "storage::index::hnsw")
// and the operation does nothing or returns no results.
//
// Node id 18446744073709551615 (the largest u64) cannot be stored: the native index's key table
// marks tombstones with it. Inserting it logs a warning and stores nothing; removing it returns false.
//
// Thread-safe. `insert`, `insert_many`, `remove`, `defer_changes` and `apply_deferred` take the
// index exclusively; `search`, `len`, `is_empty` and `dimension` share it, and concurrent searches
// beyond the native index's thread slots wait for a free slot.
class HnswIndex final : public VectorIndex {
 public:
  // The one key usearch keeps for itself.
  static constexpr std::uint64_t kReservedId = std::numeric_limits<std::uint64_t>::max();
  // The native index gets one thread slot per hardware thread, at least 4 and at most this many.
  static constexpr std::size_t kMaxSearchSlots = 64;
  // search_among compares n ids one by one while n * n <= kExactAmongFactor * len: the exact
  // comparison grows with n, the filtered graph search with len / n, so they cost the same where
  // n * n is a fixed multiple of len. Measured at 100,000 vectors of 768 floats (top 10): n = 1,000
  // took 0.55 ms exactly against 63 ms filtered, 3,000 5.8 against 32 ms, 10,000 20 against 8.4 ms,
  // so they meet near n = 6,600, a factor of about 440.
  static constexpr std::size_t kExactAmongFactor = 512;

  // An empty index without a native index or a dimension.
  HnswIndex();
  ~HnswIndex() override;

  HnswIndex(const HnswIndex&) = delete;
  HnswIndex& operator=(const HnswIndex&) = delete;

  // 1. Removes the vector of `id`, as `remove` does; it stays removed whatever follows.
  // 2. An empty `vector` stops here, silently.
  // 3. A length other than the fixed dimension is skipped with a warning.
  // 4. Without a native index, creates one with this vector's length (error logged on failure).
  // 5. Grows the capacity to max(64, 2 * the entries needed, tombstones included) when it is
  //    full; a failed growth is logged as a warning and the vector is not stored.
  // 6. Adds the vector as a new entry; `len` grows by one, or the error is logged and `len` is
  //    unchanged.
  void insert(std::uint64_t id, std::span<const float> vector) override;

  // Stores many vectors at once. The stored ids and vectors are those of `insert` called for each
  // item in order, with two differences: the vectors of all the items' ids are removed first, and
  // an id repeated in `items` is skipped after its first occurrence with a warning. Then empty
  // vectors are dropped silently, the reserved id and lengths other than the dimension (fixed by
  // the first vector when the index holds none) are skipped with a warning each, and each item
  // whose vector the index already holds, or an earlier item holds, shares that vector. Only the
  // distinct vectors left are added: the capacity is reserved once for all (at least doubling it
  // when it grows), and each failed add is logged and leaves its id out, with the ids of the batch
  // that would have shared its vector (each logged).
  // Until the index holds 256 vectors the items are added by one thread, in order. The items left
  // after that, when there are at least two (a commit's batch as well as a rebuild), are added
  // concurrently by the calling thread and tasks of the shared pool (one worker per hardware
  // thread, at most one per thread slot and per item; the caller alone when the pool is busy).
  // Concurrent adds of mutually close vectors, such as one document's chunks, miss each other and
  // can leave some of them unreachable by a search for their own vector, at once or after later
  // inserts. So a batch of at most 1024 items is added in groups, each by one thread in item
  // order: two items closer to each other than the ten nearest neighbours of the last such
  // batch's vectors typically were share a group (the chunks of one document form one). Then each
  // vector whose add ran side by side with another's is searched for (10 results). One not found
  // is added again by one thread, in its own entry: it links to its nearest anew and they link
  // back, while every link that led to it stays, so a re-add never cuts a way in (short of memory
  // while it links, the entry stays a tombstone and the vector takes a new one). So is, in a
  // batch of at most 1024, the later of two vectors whose adds ran side by side and that turn out
  // to lie within each other's ten nearest neighbours, so that it links to the earlier as an add
  // one by one would. Re-adds go in item order, and the re-added vectors are searched for again,
  // up to three rounds in all. Failed adds are logged in item order. The graph's layout differs
  // from a sequential build's (the index is approximate either way).
  void insert_many(std::span<const std::pair<std::uint64_t, std::span<const float>>> items) override;

  // insert_many, ended early once `stop` is set: it is read before each add, each search of the
  // check that follows the concurrent adds and each re-add, so the call returns within about one
  // add per thread. Ended early, the index holds the items added so far (len counts them), not
  // all checked as insert_many checks them: meant for an index that is then dropped. Returns
  // false when it ended early, true otherwise. `stop` is borrowed for the call.
  [[nodiscard]] bool insert_many_unless_stopped(std::span<const std::pair<std::uint64_t, std::span<const float>>> items,
                                                const std::atomic<bool>& stop);

  // Starts deferring, when the index is empty and not already deferring (otherwise does nothing):
  // from here `insert` and `remove` keep no vectors, only the ids that would hold one, and log the
  // same warnings `insert` would (reserved id, dimension mismatch), following the same dimension
  // rule: fixed by the first vector, released when the last id is removed. While deferring,
  // `search`, `len`, `is_empty` and `dimension` see an empty index.
  void defer_changes() override;

  // Ends deferring (nothing when not deferring): `insert_many` of (id, lookup(id)) for every id
  // recorded as holding a vector. A lookup whose length is no longer the recorded dimension is
  // skipped with a warning as `insert_many` does.
  void apply_deferred(const VectorLookup& lookup) override;

  // The ids recorded while deferring (empty when not deferring). A build waiting for the first
  // search still counts as deferring and is not run.
  std::vector<std::uint64_t> deferred_ids() const override;
  std::optional<std::size_t> deferred_dimension() const override;

  // Keeps `lookup` for a build as `apply_deferred` does it (nothing when not deferring), run by the
  // first `search`, `insert`, `insert_many`, `remove` or `apply_deferred`; concurrent searches wait
  // for that one build. Until it runs, `len` is the number of recorded ids and `dimension` the
  // dimension they fix (a build whose native adds fail holds fewer, as `insert_many` says).
  void apply_deferred_when_searched(VectorLookup lookup) override;

  // Removes the vector of `id`. False when there is none or the native remove fails (error
  // logged). Removing the last vector destroys the native index and clears the dimension, so the
  // next insert may start over with another length.
  bool remove(std::uint64_t id) override;

  // The min(k, len) nearest ids with score 1 - cosine distance (the cosine similarity), highest
  // first, equal scores by smaller id, NaN scores last: the native index's min(k, entries)
  // nearest entries, each standing for the ids sharing it. Empty, silently, for no native index,
  // an empty query, k = 0 or a query of another length; empty with an error logged when the
  // native search fails. The library may return fewer entries than asked.
  std::vector<ScoredId> search(std::span<const float> query, std::size_t k) const override;

  // The min(k, n) nearest of the n held vectors whose id `ids` selects, scored and ordered as
  // `search` does, and empty in the same cases or when `ids` is empty. A few ids (at most
  // sqrt(kExactAmongFactor * len)) are listed and compared one by one (index::exact::exact_search
  // over their stored vectors, so ties go to the smaller id): such a search costs what the ids
  // hold. More are searched in the graph with `ids.contains` as the filter of usearch's predicate
  // search (an entry passes when one of the ids sharing it is selected, and stands for those),
  // which walks the graph until it has found enough of them: about k / (their share of len) steps.
  std::vector<ScoredId> search_among(std::span<const float> query, std::size_t k,
                                     const IdSelection& ids) const override;
  using VectorIndex::search_among;

  // Whether the index holds exactly `vectors`: a vector under every listed id, equal bit for bit
  // to the listed one, and no other (`len` equals the list's length). The ids must be distinct.
  // False while deferring. Takes the index shared; the comparison runs on the calling thread and
  // tasks of the shared pool.
  [[nodiscard]] bool holds_exactly(std::span<const std::pair<std::uint64_t, std::span<const float>>> vectors) const;

  // Adds, as a sharer, each item whose id the index does not hold and whose vector equals bit for
  // bit one the index holds; leaves the other items out. For a loaded index: its form holds each
  // distinct vector once, under one id, and this gives the other ids of the nodes holding it back.
  // Nothing while deferring or empty.
  void insert_copies(std::span<const std::pair<std::uint64_t, std::span<const float>>> items);

  // Heap bytes of the index, in two parts: what its entries cost (the native index by usearch's
  // own estimate, tombstones included, its key table, and a content hash an entry) and what the ids
  // sharing entries cost (their lists and the map from each to its entry).
  struct MemoryUse {
    std::size_t entry_bytes = 0;
    std::size_t sharer_bytes = 0;
  };
  [[nodiscard]] MemoryUse memory_use() const;

  // The index in its serialized form (usearch's, then its key table: which entry holds which id;
  // the others are tombstones), handed to
  // `output` piece by piece in order (a false from `output` stops the save). Takes the index
  // shared, so searches go on meanwhile and changes wait. False, with nothing or part of the form
  // written, when the index holds no vectors, is deferring, `output` refuses a piece, or the
  // native save fails (error logged).
  [[nodiscard]] bool save(const std::function<bool(std::span<const std::byte>)>& output) const;

  // A new index holding what `serialized` (a whole output of `save`, or usearch's form alone)
  // holds, with this class's settings for adding and searching; nullptr, with an error logged, when
  // the form does not load or was not made by `save` (another metric or scalar type, no vectors,
  // one vector under two keys, as indexes that held copies apart wrote, a slot usearch freed,
  // whose links are unknown, or a damaged key table). It holds no sharers: `insert_copies` adds them.
  // The form must come from a trusted, checksummed source: the native loader checks its
  // structure, not every link.
  [[nodiscard]] static std::unique_ptr<HnswIndex> load(std::span<const std::byte> serialized);

  // Whether `id` holds a vector; while deferring, whether it is among the recorded ids (those a
  // build will hold).
  bool contains(std::uint64_t id) const override;
  std::size_t len() const override;
  // The number of native entries: the distinct vectors held (len counts the nodes holding them).
  // 0 while deferring.
  std::size_t entries() const;
  // The tombstones in the graph: entries of removed and replaced vectors. 0 while deferring.
  std::size_t tombstones() const;
  // Whether a rebuild from the held vectors is due: the tombstones that removes and replacements
  // left (NativeIndex::removed; not those of a build's failed adds, so that a rebuild never leaves
  // its own index due) are at least kCompactionMinTombstones and at least 1 / kCompactionShare of the
  // graph's entries, tombstones included. A loaded index counts every tombstone it was saved with.
  // False while deferring or empty.
  bool compaction_due() const;
  static constexpr std::size_t kCompactionMinTombstones = 64;
  static constexpr std::size_t kCompactionShare = 4;
  bool is_empty() const override;
  // The fixed dimension while len() > 0; nullopt while len() is 0, even when a native index with
  // a dimension exists (created, but its first add failed).
  std::optional<std::size_t> dimension() const override;

 private:
  // The native index and the sharing beside it; present exactly when a dimension is set.
  struct Entries;

  // What deferring keeps: the ids that would hold a vector, and the dimension they fix; once
  // the build waits for the first search, the lookup it will read the vectors with.
  struct Deferred {
    std::optional<std::size_t> dimension;
    std::unordered_set<std::uint64_t> ids;
    VectorLookup lookup;
  };

  // Takes the vector of `id` off (a shared id leaves its group until the next settle); false when
  // it holds none or the native remove fails (error logged). Never empties the index itself.
  bool remove_locked(std::uint64_t id);
  // Settles the sharing after removals or joins (SharedVectors::settle, renaming or removing the
  // native entries whose key left) and counts back the ids whose entry could not move (error
  // logged). Returns how many ids were counted back.
  std::size_t settle_locked();
  // After removals: destroys the native index and clears the dimension when no vector is left.
  void empty_if_drained_locked();
  // The key of the stored vector equal bit for bit to `vector` (content hash `hash`), if any.
  std::optional<std::uint64_t> find_stored_locked(std::uint64_t hash, std::span<const float> vector) const;
  // Records the content hash of every vector a loaded native index holds; false when two are equal.
  // Throws std::bad_alloc, on the calling thread, when memory runs out.
  static bool index_stored_vectors(Entries& entries);
  // Creates the native index with `dimensions` when there is none; false (error logged) on failure.
  bool ensure_native_locked(std::size_t dimensions);
  void insert_deferred_locked(std::uint64_t id, std::span<const float> vector);
  // Whether a build waits for the first search.
  bool build_pending_locked() const noexcept { return deferred_ && deferred_->lookup; }
  // Ends deferring with `lookup`: insert_many of every recorded id's vector.
  void build_deferred_locked(const VectorLookup& lookup);
  // Runs a waiting build; nothing otherwise.
  void build_if_pending_locked();
  // insert_many_unless_stopped under mu_ held exclusively, the index not deferring.
  bool insert_many_locked(std::span<const std::pair<std::uint64_t, std::span<const float>>> items,
                          const std::atomic<bool>& stop);
  // Takes `lock` (held shared) through a waiting build, and holds it shared again afterwards.
  void build_before_read(std::shared_lock<std::shared_mutex>& lock) const;

  // Immutable after construction. The native index's thread slots: every add and search takes
  // one for its duration, and a search result holds its slot until it is destroyed.
  const std::size_t thread_slots_;

  // Guards everything below; exclusive for insert and remove, shared otherwise.
  mutable std::shared_mutex mu_;
  // Invariant: `dimension_` is set exactly when `entries_` is present.
  std::optional<std::size_t> dimension_;
  std::unique_ptr<Entries> entries_;
  // The nodes held: the native entries and the ids sharing them besides their keys.
  std::size_t len_ = 0;
  // How far the ten nearest neighbours of a vector lay (the median over the last batch of at most
  // 1024 added concurrently); vectors of one batch closer than this are added one after the other.
  float link_radius_ = std::numeric_limits<float>::infinity();
  // Present while deferring; the native index is then absent.
  std::optional<Deferred> deferred_;

  // One permit per thread slot, taken by each search, so that concurrent searches never ask the
  // native index for more slots than it has.
  mutable core::concurrency::Permits search_slots_;
};

}  // namespace storage::index::hnsw
