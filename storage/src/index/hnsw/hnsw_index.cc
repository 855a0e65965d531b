#include "storage/index/hnsw/hnsw_index.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "core/log/log.h"
#include "core/ordering/ordering.h"
#include "index/hnsw/bulk_add.h"
#include "index/hnsw/entries.h"
#include "index/hnsw/log_events.h"
#include "storage/index/exact/exact_search.h"

namespace storage::index::hnsw {

namespace {

static_assert(HnswIndex::kReservedId == NativeIndex::kReservedKey);

std::size_t choose_thread_slots() {
  const auto hardware = static_cast<std::size_t>(std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(hardware, 4, HnswIndex::kMaxSearchSlots);
}

// One search permit, held for the whole native search including the life of its result.
template <typename Semaphore>
class SearchSlot {
 public:
  explicit SearchSlot(Semaphore& slots) : slots_(slots) { slots_.acquire(); }
  ~SearchSlot() { slots_.release(); }
  SearchSlot(const SearchSlot&) = delete;
  SearchSlot& operator=(const SearchSlot&) = delete;

 private:
  Semaphore& slots_;
};

// Runs one native search under a search permit; a failed search is logged and finds nothing.
// `run()` returns the native index's result.
template <typename Semaphore, typename Run>
std::vector<NativeIndex::Match> native_search(Semaphore& slots, const Run& run) {
  auto found = [&slots, &run] {
    const SearchSlot slot(slots);
    return run();
  }();
  if (!found) {
    core::log::error(kTarget, fmt::format(kSearchFailed, found.error()));
    return {};
  }
  return std::move(*found);
}

// The k best nodes of the entries `hits` found: each entry stands for the ids sharing its vector
// (those `keep` accepts, at most k of them, smallest first), all scored 1 - the entry's distance,
// ordered by score (NaN last), then id.
template <typename Keep>
std::vector<ScoredId> expand_hits(const SharedVectors& shared, std::span<const NativeIndex::Match> hits, std::size_t k,
                                  const Keep& keep) {
  std::vector<ScoredId> out;
  out.reserve(hits.size());
  for (const auto& [key, distance] : hits) {
    const float score = 1.0f - distance;
    const auto sharers = shared.sharers(key);
    if (sharers.empty()) {
      out.emplace_back(key, score);
      continue;
    }
    std::size_t taken = 0;
    for (std::size_t i = 0; i < sharers.size() && taken < k; ++i) {
      if (!keep(sharers[i])) continue;
      out.emplace_back(sharers[i], score);
      ++taken;
    }
  }
  core::ordering::sort_scored_ids(out);
  if (out.size() > k) out.resize(k);
  return out;
}

}  // namespace

HnswIndex::HnswIndex()
    : thread_slots_(choose_thread_slots()), search_slots_(thread_slots_) {}

HnswIndex::~HnswIndex() = default;

void HnswIndex::insert(std::uint64_t id, std::span<const float> vector) {
  std::unique_lock lock(mu_);
  build_if_pending_locked();
  if (deferred_) {
    insert_deferred_locked(id, vector);
    return;
  }
  if (remove_locked(id)) {
    settle_locked();
    empty_if_drained_locked();
  }
  if (vector.empty()) return;
  if (id == kReservedId) {
    core::log::warn(kTarget, fmt::format(kReservedIdSkipped, id));
    return;
  }
  if (dimension_ && *dimension_ != vector.size()) {
    core::log::warn(kTarget, fmt::format(kDimensionMismatch, *dimension_, vector.size(), id));
    return;
  }
  if (!ensure_native_locked(vector.size())) return;

  const std::uint64_t hash = SharedVectors::content_hash(vector);
  if (const auto key = find_stored_locked(hash, vector)) {
    entries_->shared.join(*key, hash, id);
    settle_locked();
    ++len_;
    return;
  }
  // Never add after a failed reservation (see grow).
  NativeIndex& native = entries_->native;
  const std::size_t needed = native.capacity_for(1);
  if (native.capacity() < needed && !grow(native, std::max(kMinCapacity, 2 * needed), thread_slots_)) return;
  auto added = native.add(id, vector, 0);
  if (added) {
    entries_->shared.store(hash, id);
    ++len_;
  } else {
    core::log::error(kTarget, fmt::format(kInsertFailed, id, added.error()));
  }
}

std::optional<std::uint64_t> HnswIndex::find_stored_locked(std::uint64_t hash, std::span<const float> vector) const {
  const Entries& entries = *entries_;
  std::vector<float> held(vector.size());
  // Not found, the vector gets an entry of its own: only the sharing is lost.
  return entries.shared.find_stored(hash, [&](std::uint64_t key) {
    return entries.native.get(key, held) && std::memcmp(held.data(), vector.data(), vector.size_bytes()) == 0;
  });
}

bool HnswIndex::ensure_native_locked(std::size_t dimensions) {
  if (dimension_) return true;
  auto created = NativeIndex::create(dimensions);
  if (!created) {
    core::log::error(kTarget, fmt::format(kCreateFailed, created.error()));
    return false;
  }
  entries_ = std::make_unique<Entries>(Entries{std::move(*created), {}});
  dimension_ = dimensions;
  return true;
}

void HnswIndex::insert_many(std::span<const std::pair<std::uint64_t, std::span<const float>>> items) {
  static_cast<void>(insert_many_unless_stopped(items, kNeverStop));
}

bool HnswIndex::insert_many_unless_stopped(std::span<const std::pair<std::uint64_t, std::span<const float>>> items,
                                           const std::atomic<bool>& stop) {
  std::unique_lock lock(mu_);
  build_if_pending_locked();
  if (deferred_) {
    for (const auto& [id, vector] : items) insert_deferred_locked(id, vector);
    return true;
  }
  return insert_many_locked(items, stop);
}

bool HnswIndex::insert_many_locked(std::span<const std::pair<std::uint64_t, std::span<const float>>> items,
                                   const std::atomic<bool>& stop) {
  // Each id's first item; a repeated id is skipped.
  std::vector<Item> firsts;
  firsts.reserve(items.size());
  std::unordered_set<std::uint64_t> seen;
  seen.reserve(items.size());
  for (const auto& item : items) {
    if (seen.insert(item.first).second) {
      firsts.push_back(item);
    } else {
      core::log::warn(kTarget, fmt::format(kRepeatedIdSkipped, item.first));
    }
  }
  // Every removal first, settled once: ids leaving one shared entry cost one pass over its ids,
  // and its key moves once. (Until that settle an entry whose key left is still under its key, so
  // each id is removed once.)
  bool removed = false;
  for (const auto& [id, vector] : firsts) removed = remove_locked(id) || removed;
  if (removed) {
    settle_locked();
    empty_if_drained_locked();
  }

  std::vector<Item> accepted;
  accepted.reserve(firsts.size());
  for (const auto& [id, vector] : firsts) {
    if (vector.empty()) continue;
    if (id == kReservedId) {
      core::log::warn(kTarget, fmt::format(kReservedIdSkipped, id));
      continue;
    }
    if (dimension_ && *dimension_ != vector.size()) {
      core::log::warn(kTarget, fmt::format(kDimensionMismatch, *dimension_, vector.size(), id));
      continue;
    }
    if (!ensure_native_locked(vector.size())) return true;
    accepted.emplace_back(id, vector);
  }
  if (accepted.empty()) return true;

  // An item whose vector the index holds already, or an earlier item holds, shares that vector:
  // only the distinct vectors are added to the graph.
  SharedVectors& shared = entries_->shared;
  std::vector<Item> distinct;
  std::vector<std::uint64_t> distinct_hash;
  std::vector<std::pair<std::uint64_t, std::size_t>> batch_sharers;  // (id, position in distinct)
  std::unordered_multimap<std::uint64_t, std::size_t> batch;          // content hash -> position in distinct
  distinct.reserve(accepted.size());
  distinct_hash.reserve(accepted.size());
  for (const auto& [id, vector] : accepted) {
    const std::uint64_t hash = SharedVectors::content_hash(vector);
    if (const auto key = find_stored_locked(hash, vector)) {
      shared.join(*key, hash, id);
      ++len_;
      continue;
    }
    const auto [first, last] = batch.equal_range(hash);
    const auto same = std::find_if(first, last, [&distinct, vector](const auto& entry) {
      return std::memcmp(distinct[entry.second].second.data(), vector.data(), vector.size_bytes()) == 0;
    });
    if (same != last) {
      batch_sharers.emplace_back(id, same->second);
      continue;
    }
    batch.emplace(hash, distinct.size());
    distinct.emplace_back(id, vector);
    distinct_hash.push_back(hash);
  }
  const BulkAdded added = add_distinct(entries_->native, distinct, thread_slots_, link_radius_, stop);
  len_ += added.added;

  const NativeIndex& native = entries_->native;
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    if (native.contains(distinct[i].first)) shared.store(distinct_hash[i], distinct[i].first);
  }
  for (const auto& [id, position] : batch_sharers) {
    const std::uint64_t key = distinct[position].first;
    if (native.contains(key)) {
      shared.join(key, distinct_hash[position], id);
      ++len_;
    } else if (added.finished) {
      core::log::error(kTarget, fmt::format(kInsertFailed, id, fmt::format("the vector it shares with id={} was not stored", key)));
    }
  }
  settle_locked();
  return added.finished;
}

bool HnswIndex::remove(std::uint64_t id) {
  std::unique_lock lock(mu_);
  build_if_pending_locked();
  if (!remove_locked(id)) return false;
  const bool moved = settle_locked() == 0;
  empty_if_drained_locked();
  return moved;
}

bool HnswIndex::remove_locked(std::uint64_t id) {
  if (deferred_) {
    if (deferred_->ids.erase(id) == 0) return false;
    if (deferred_->ids.empty()) deferred_->dimension.reset();
    return true;
  }
  if (!entries_ || id == kReservedId) return false;
  SharedVectors& shared = entries_->shared;
  if (shared.shared(id)) {
    // The entry stays; when `id` is its key, the settle that follows moves it to the next sharer.
    shared.leave(id);
    --len_;
    return true;
  }
  NativeIndex& native = entries_->native;
  if (!native.contains(id)) return false;  // most ids a batch puts are new
  std::vector<float> held(*dimension_);
  if (!native.get(id, held)) return false;
  auto removed = native.remove(id);
  if (!removed) {
    core::log::error(kTarget, fmt::format(kDeleteFailed, id, removed.error()));
    return false;
  }
  if (!*removed) return false;
  shared.unstore(SharedVectors::content_hash(held), id);
  --len_;
  return true;
}

std::size_t HnswIndex::settle_locked() {
  if (!entries_) return 0;
  NativeIndex& native = entries_->native;
  const std::size_t stayed = entries_->shared.settle([&native](std::uint64_t key, std::optional<std::uint64_t> next) {
    // The entry keeps its vector and its place in the graph under the next sharer's id, or goes
    // with the last of them.
    std::optional<std::string> failed;
    if (next) {
      if (auto renamed = native.rename(key, *next); !renamed) failed = std::move(renamed.error());
    } else if (auto removed = native.remove(key); !removed) {
      failed = std::move(removed.error());
    }
    if (failed) core::log::error(kTarget, fmt::format(kDeleteFailed, key, *failed));
    return !failed;
  });
  len_ += stayed;
  return stayed;
}

void HnswIndex::empty_if_drained_locked() {
  if (len_ != 0 || !entries_) return;
  entries_.reset();
  dimension_.reset();
  link_radius_ = std::numeric_limits<float>::infinity();
}

std::vector<ScoredId> HnswIndex::search(std::span<const float> query, std::size_t k) const {
  std::shared_lock lock(mu_);
  build_before_read(lock);
  if (!entries_ || query.empty() || k == 0 || *dimension_ != query.size()) return {};
  const NativeIndex& native = entries_->native;
  // Every entry holds at least one node, so the k nearest entries hold the k nearest nodes.
  const std::size_t wanted = std::min(k, native.size());
  if (wanted == 0) return {};
  const auto hits = native_search(search_slots_, [&native, query, wanted] { return native.search(query, wanted); });
  return expand_hits(entries_->shared, hits, k, [](std::uint64_t) { return true; });
}

std::vector<ScoredId> HnswIndex::search_among(std::span<const float> query, std::size_t k,
                                              const IdSelection& ids) const {
  std::shared_lock lock(mu_);
  build_before_read(lock);
  if (!entries_ || query.empty() || k == 0 || *dimension_ != query.size() || ids.empty() || len_ == 0) return {};
  const NativeIndex& native = entries_->native;
  const SharedVectors& shared = entries_->shared;
  const std::size_t dimensions = *dimension_;

  if (ids.size() * ids.size() <= kExactAmongFactor * len_) {
    auto found = call_native([&]() -> NativeIndex::Result<std::vector<ScoredId>> {
      const std::vector<std::uint64_t> listed = ids.list();
      // Each stored vector is read once, however many of the ids share it.
      std::vector<float> stored(listed.size() * dimensions);
      std::unordered_map<std::uint64_t, std::size_t> read_shared;  // key -> vector's position in `stored`
      std::vector<exact::IdVector> items;
      items.reserve(listed.size());
      std::size_t vectors = 0;
      const auto read = [&](std::uint64_t key) -> std::optional<std::size_t> {
        if (!native.get(key, std::span(stored).subspan(vectors * dimensions, dimensions))) return std::nullopt;
        return vectors++;
      };
      for (const std::uint64_t id : listed) {
        if (id == kReservedId) continue;
        std::optional<std::size_t> at;
        if (!shared.shared(id)) {
          at = read(id);
        } else {
          const std::uint64_t key = shared.key_of(id);
          if (const auto it = read_shared.find(key); it != read_shared.end()) {
            at = it->second;
          } else if ((at = read(key))) {
            read_shared.emplace(key, *at);
          }
        }
        if (at) items.emplace_back(id, std::span<const float>(stored.data() + *at * dimensions, dimensions));
      }
      return exact::exact_search(items, query, k);
    });
    if (!found) {
      core::log::error(kTarget, fmt::format(kSearchFailed, found.error()));
      return {};
    }
    return std::move(*found);
  }

  // An entry qualifies when one of the ids sharing it is selected.
  const auto among = [&ids](std::uint64_t id) { return ids.contains(id); };
  const auto qualifies = [&shared, &among](std::uint64_t key) noexcept {
    const auto sharers = shared.sharers(key);
    if (sharers.empty()) return among(key);
    return std::ranges::any_of(sharers, among);
  };
  const std::size_t wanted = std::min({k, native.size(), ids.size()});
  const auto hits = native_search(search_slots_, [&native, &qualifies, query, wanted] {
    return native.search_among(query, wanted, qualifies);
  });
  return expand_hits(shared, hits, k, among);
}

HnswIndex::MemoryUse HnswIndex::memory_use() const {
  std::shared_lock lock(mu_);
  if (!entries_) return {};
  return {entries_->native.memory_usage() + entries_->shared.hash_bytes(), entries_->shared.sharer_bytes()};
}

bool HnswIndex::contains(std::uint64_t id) const {
  std::shared_lock lock(mu_);
  if (deferred_) return deferred_->ids.contains(id);
  if (!entries_ || id == kReservedId) return false;
  return entries_->shared.shared(id) || entries_->native.contains(id);
}

std::size_t HnswIndex::len() const {
  std::shared_lock lock(mu_);
  if (build_pending_locked()) return deferred_->ids.size();
  return len_;
}

bool HnswIndex::is_empty() const { return len() == 0; }

std::size_t HnswIndex::entries() const {
  std::shared_lock lock(mu_);
  return entries_ ? entries_->native.size() : 0;
}

std::size_t HnswIndex::tombstones() const {
  std::shared_lock lock(mu_);
  return entries_ ? entries_->native.tombstones() : 0;
}

bool HnswIndex::compaction_due() const {
  std::shared_lock lock(mu_);
  if (!entries_ || deferred_) return false;
  const NativeIndex& native = entries_->native;
  // Only what removes left: a rebuild's own failed adds never make the index it built due, so a
  // compaction ends once the changes that called for it are gone.
  const std::size_t removed = native.removed();
  return removed >= kCompactionMinTombstones && removed * kCompactionShare >= native.size() + native.tombstones();
}

std::optional<std::size_t> HnswIndex::dimension() const {
  std::shared_lock lock(mu_);
  if (build_pending_locked()) return deferred_->ids.empty() ? std::nullopt : deferred_->dimension;
  if (len_ == 0) return std::nullopt;
  return dimension_;
}

}  // namespace storage::index::hnsw
