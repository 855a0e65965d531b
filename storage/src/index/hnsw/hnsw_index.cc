#include "storage/index/hnsw/hnsw_index.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <expected>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <usearch/index_dense.hpp>

#include "core/concurrency/join_handle.h"
#include "core/concurrency/parallel_for.h"
#include "core/log/log.h"
#include "core/ordering/ordering.h"
#include "index/hnsw/shared_vectors.h"
#include "storage/index/exact/exact_search.h"

namespace storage::index::hnsw {

namespace {

namespace us = unum::usearch;

constexpr std::string_view kTarget = "storage::index::hnsw";
constexpr std::size_t kConnectivity = 16;
constexpr std::size_t kExpansionAdd = 128;
constexpr std::size_t kExpansionSearch = 64;
constexpr std::size_t kMinCapacity = 64;
// Until the index holds this many vectors a bulk insert adds by one thread: parallel adds into a
// graph of a few nodes miss each other and can leave a node without incoming links.
constexpr std::size_t kSequentialSeed = 256;
// Concurrent adds of mutually close vectors (the chunks of one document, committed together) miss
// each other in the same way and leave some of them unreachable by a search for their own vector.
// So after concurrent adds, a vector must be among this many results of a search for itself, or
// it is added again by one thread; the re-added ones are checked again, at most kReaddRounds times
// in all.
constexpr std::size_t kReachableWithin = 10;
constexpr std::size_t kReaddRounds = 3;
// Concurrent adds of a batch up to this size are ordered so that close vectors go one after the
// other (plan_groups); a larger one (a rebuild) is added in any order, its pairs not compared.
constexpr std::size_t kPlannedBatch = 1024;

// The index's log events, one template each.
constexpr auto kCreateFailed = "HnswIndex: failed to create usearch index: {}";
constexpr auto kReserveFailed = "HnswIndex: reserve({}) failed: {}";
constexpr auto kDeleteFailed = "HnswIndex::delete id={}: {}";
constexpr auto kDimensionMismatch =
    "HnswIndex::insert: dimension mismatch (expected Some({}), got {}), skipping id={}";
constexpr auto kReservedIdSkipped = "HnswIndex::insert: id is reserved by the index, skipping id={}";
constexpr auto kInsertFailed = "HnswIndex::insert id={}: {}";
constexpr auto kRepeatedIdSkipped = "HnswIndex::insert_many: id repeats in the batch, skipping id={}";
constexpr auto kSearchFailed = "HnswIndex::search: {}";
constexpr auto kSaveFailed = "HnswIndex::save: {}";
constexpr auto kLoadFailed = "HnswIndex::load: {}";

using NativeResult = std::expected<void, std::string>;
template <typename T>
using NativeValue = std::expected<T, std::string>;

// Runs one native call. usearch reports most failures as values, but may throw (allocation, and
// its assertions in debug builds); a throw becomes the call's error text here.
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

// Takes a failed result's error text. A usearch error object throws from its destructor unless
// its message was released first.
std::string release_error(us::error_t& error) {
  const char* text = error.release();
  return text != nullptr ? std::string(text) : std::string("unknown error");
}

// One native add on thread slot `slot`.
NativeResult add_native(us::index_dense_t& index, std::uint64_t id, std::span<const float> vector,
                        std::size_t slot) noexcept {
  return call_native([&index, id, vector, slot]() -> NativeResult {
    auto r = index.add(id, vector.data(), slot);
    if (!r) return std::unexpected(release_error(r.error));
    return {};
  });
}

std::size_t choose_thread_slots() {
  const auto hardware = static_cast<std::size_t>(std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(hardware, 4, HnswIndex::kMaxSearchSlots);
}

using Item = std::pair<std::uint64_t, std::span<const float>>;

// The stop of an insert_many, which runs to its end.
constinit const std::atomic<bool> kNeverStop{false};

bool stop_set(const std::atomic<bool>& stop) noexcept { return stop.load(std::memory_order_relaxed); }

// The distance of two vectors of the index's dimension by the index's own metric.
float distance(const us::index_dense_t& index, std::span<const float> a, std::span<const float> b) noexcept {
  return index.metric()(reinterpret_cast<const us::byte_t*>(a.data()), reinterpret_cast<const us::byte_t*>(b.data()));
}

// The items, to be added concurrently, in groups that are each added by one thread, in item
// order. Two items within `radius` of each other go into one group (and so, transitively, do
// their groups): added one by one, the later of two items that close would link to the earlier;
// added concurrently, each may miss the other. So a batch of mutually close vectors (one
// document's chunks) is one group, while distant vectors go side by side. Without planning, each
// item is a group of its own.
struct Groups {
  std::vector<std::size_t> order;   // positions in `items`, group after group
  std::vector<std::size_t> bounds;  // group g is order[bounds[g]] to order[bounds[g + 1]] - 1
};

Groups plan_groups(const us::index_dense_t& index, std::span<const Item> items, std::optional<float> radius) {
  Groups groups;
  groups.order.resize(items.size());
  groups.bounds.reserve(items.size() + 1);
  if (!radius) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      groups.order[i] = i;
      groups.bounds.push_back(i);
    }
    groups.bounds.push_back(items.size());
    return groups;
  }
  // Union-find over the close pairs; every group is named by its smallest position.
  std::vector<std::size_t> parent(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) parent[i] = i;
  const auto root = [&parent](std::size_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  };
  for (std::size_t i = 1; i < items.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      const std::size_t ri = root(i);
      const std::size_t rj = root(j);
      if (ri != rj && distance(index, items[i].second, items[j].second) <= *radius) {
        parent[std::max(ri, rj)] = std::min(ri, rj);
      }
    }
  }
  // Larger groups first, so that the longest ones start at once; ties by first position.
  std::vector<std::size_t> size(items.size(), 0);
  for (std::size_t i = 0; i < items.size(); ++i) ++size[root(i)];
  for (std::size_t i = 0; i < items.size(); ++i) groups.order[i] = i;
  std::ranges::stable_sort(groups.order, [&](std::size_t a, std::size_t b) {
    const std::size_t ra = root(a);
    const std::size_t rb = root(b);
    return size[ra] != size[rb] ? size[ra] > size[rb] : ra < rb;
  });
  for (std::size_t k = 0; k < groups.order.size(); ++k) {
    if (k == 0 || root(groups.order[k]) != root(groups.order[k - 1])) groups.bounds.push_back(k);
  }
  groups.bounds.push_back(items.size());
  return groups;
}

// What a search for each of `items` at the positions `which` (kReachableWithin results) found:
// whether the item's own id is among them, and the distance of the farthest (infinite when there
// are fewer). A failed search, and an item not searched for (none once `stop` is set), count as
// found, at distance 0.
struct Reach {
  std::vector<char> missed;
  std::vector<float> radius;
};

Reach search_items(const us::index_dense_t& index, std::span<const Item> items,
                   const std::vector<std::size_t>& which, std::size_t workers, const std::atomic<bool>& stop) {
  Reach reach{std::vector<char>(items.size(), 0), std::vector<float>(items.size(), 0.0f)};
  core::concurrency::parallel_for(
      core::concurrency::shared_pool(), which.size(), workers, [&](std::size_t w, std::size_t slot) noexcept {
        if (stop_set(stop)) return;
        const std::size_t i = which[w];
        const auto [id, vector] = items[i];
        auto found = call_native([&index, id, vector, slot]() -> NativeValue<std::pair<bool, float>> {
          auto result = index.search(vector.data(), kReachableWithin, slot);
          if (!result) return std::unexpected(release_error(result.error));
          bool own = false;
          float farthest = result.size() < kReachableWithin ? std::numeric_limits<float>::infinity() : 0.0f;
          for (std::size_t j = 0; j < result.size(); ++j) {
            own = own || static_cast<std::uint64_t>(result[j].member.key) == id;
            farthest = std::max(farthest, result[j].distance);
          }
          return std::pair(own, farthest);
        });
        if (found) {
          reach.missed[i] = found->first ? 0 : 1;
          reach.radius[i] = found->second;
        }
      });
  return reach;
}

// Removes and adds again, by one thread and in order, each of `items` marked in `readd`, until
// `stop` is set. A re-add reuses a freed slot (the one its remove freed, unless earlier removes
// left older ones), keeping the links that already lead there, and links to the vectors stored
// meanwhile. Returns how many items were re-added, and how many the index no longer holds (a
// failed re-add, logged).
std::pair<std::size_t, std::size_t> readd_marked(us::index_dense_t& index, std::span<const Item> items,
                                                 const std::vector<char>& readd, const std::atomic<bool>& stop) {
  std::size_t readded_count = 0;
  std::size_t lost = 0;
  for (std::size_t i = 0; i < items.size() && !stop_set(stop); ++i) {
    if (readd[i] == 0) continue;
    const auto [id, vector] = items[i];
    auto readded = call_native([&index, id, vector]() -> NativeValue<bool> {
      if (!index.contains(id)) return false;  // its add failed, and was logged
      auto removed = index.remove(id);
      if (!removed) return std::unexpected(release_error(removed.error));
      auto added = index.add(id, vector.data(), 0);
      if (!added) return std::unexpected(release_error(added.error));
      return true;
    });
    if (!readded) {
      core::log::error(kTarget, fmt::format(kInsertFailed, id, readded.error()));
      if (!index.contains(id)) ++lost;
    } else if (*readded) {
      ++readded_count;
    }
  }
  return {readded_count, lost};
}

// The median of the finite values of `radius`; infinite when there is none.
float median_radius(std::vector<float> radius) {
  std::erase_if(radius, [](float r) { return !std::isfinite(r); });
  if (radius.empty()) return std::numeric_limits<float>::infinity();
  const auto middle = radius.begin() + static_cast<std::ptrdiff_t>(radius.size() / 2);
  std::ranges::nth_element(radius, middle);
  return *middle;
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

// Runs one native search under a search permit and gives its matches as (key, distance); a failed
// search is logged and gives none. `run()` returns usearch's result.
template <typename Semaphore, typename Run>
std::vector<std::pair<std::uint64_t, float>> native_search(Semaphore& slots, const Run& run) {
  auto found = call_native([&slots, &run]() -> NativeValue<std::vector<std::pair<std::uint64_t, float>>> {
    // The slot is declared first so that it is released only after the result is destroyed.
    const SearchSlot slot(slots);
    auto result = run();
    if (!result) return std::unexpected(release_error(result.error));
    std::vector<std::pair<std::uint64_t, float>> out;
    out.reserve(result.size());
    for (std::size_t i = 0; i < result.size(); ++i) {
      const auto match = result[i];
      out.emplace_back(static_cast<std::uint64_t>(match.member.key), match.distance);
    }
    return out;
  });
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
std::vector<ScoredId> expand_hits(const SharedVectors& shared, std::span<const std::pair<std::uint64_t, float>> hits,
                                  std::size_t k, const Keep& keep) {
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

struct HnswIndex::NativeIndex {
  us::index_dense_t index;
  // Which nodes share each stored vector; gone with the native index.
  SharedVectors shared;
};

HnswIndex::HnswIndex()
    : thread_slots_(choose_thread_slots()), search_slots_(static_cast<std::ptrdiff_t>(thread_slots_)) {}

HnswIndex::~HnswIndex() = default;

void HnswIndex::insert(std::uint64_t id, std::span<const float> vector) {
  std::unique_lock lock(mu_);
  build_if_pending_locked();
  if (deferred_) {
    insert_deferred_locked(id, vector);
    return;
  }
  static_cast<void>(remove_locked(id));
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
    native_->shared.join(*key, hash, id);
    ++len_;
    return;
  }
  // The native index never grows by itself: an add beyond its capacity fails, and one without
  // thread slots (a fresh index before its first reservation) writes out of bounds. So reserve
  // ahead, always with the same explicit slot count, and never add after a failed reservation.
  auto& index = native_->index;
  const std::size_t held = index.size();
  if (index.capacity() < held + 1 && !reserve_locked(std::max(kMinCapacity, 2 * (held + 1)))) return;

  auto added = call_native([&index, id, vector]() -> NativeResult {
    auto result = index.add(id, vector.data());
    if (!result) return std::unexpected(release_error(result.error));
    return {};
  });
  if (!added) {
    core::log::error(kTarget, fmt::format(kInsertFailed, id, added.error()));
    return;
  }
  native_->shared.store(hash, id);
  ++len_;
}

std::optional<std::uint64_t> HnswIndex::find_stored_locked(std::uint64_t hash, std::span<const float> vector) const {
  const auto& native = *native_;
  auto found = call_native([&native, hash, vector]() -> NativeValue<std::optional<std::uint64_t>> {
    std::vector<float> held;
    return native.shared.find_stored(hash, [&](std::uint64_t key) {
      held.resize(vector.size());
      return native.index.get(key, held.data()) == 1 && std::memcmp(held.data(), vector.data(), vector.size_bytes()) == 0;
    });
  });
  // Not found, the vector gets an entry of its own: only the sharing is lost.
  return found ? *found : std::nullopt;
}

bool HnswIndex::ensure_native_locked(std::size_t dimensions) {
  if (dimension_) return true;
  auto created = call_native([dimensions]() -> NativeValue<std::unique_ptr<NativeIndex>> {
    us::metric_punned_t metric(dimensions, us::metric_kind_t::cos_k, us::scalar_kind_t::f32_k);
    us::index_dense_config_t config(kConnectivity, kExpansionAdd, kExpansionSearch);
    config.multi = false;
    auto state = us::index_dense_t::make(metric, config);
    if (!state) return std::unexpected(release_error(state.error));
    return std::make_unique<NativeIndex>(NativeIndex{std::move(state.index)});
  });
  if (!created) {
    core::log::error(kTarget, fmt::format(kCreateFailed, created.error()));
    return false;
  }
  native_ = std::move(*created);
  dimension_ = dimensions;
  return true;
}

bool HnswIndex::reserve_locked(std::size_t wanted) {
  auto& index = native_->index;
  const std::size_t slots = thread_slots_;
  auto reserved = call_native([&index, wanted, slots]() -> NativeResult {
    if (!index.try_reserve(us::index_limits_t(wanted, slots))) {
      return std::unexpected(std::string("failed to reserve memory"));
    }
    return {};
  });
  if (!reserved) {
    core::log::warn(kTarget, fmt::format(kReserveFailed, wanted, reserved.error()));
    return false;
  }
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
  for (const auto& [id, vector] : items) static_cast<void>(remove_locked(id));

  std::vector<std::pair<std::uint64_t, std::span<const float>>> accepted;
  accepted.reserve(items.size());
  std::unordered_set<std::uint64_t> seen;
  seen.reserve(items.size());
  for (const auto& [id, vector] : items) {
    if (!seen.insert(id).second) {
      core::log::warn(kTarget, fmt::format(kRepeatedIdSkipped, id));
      continue;
    }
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
  SharedVectors& shared = native_->shared;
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
  const bool finished = add_distinct_locked(distinct, stop);

  auto& index = native_->index;
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    if (index.contains(distinct[i].first)) shared.store(distinct_hash[i], distinct[i].first);
  }
  for (const auto& [id, position] : batch_sharers) {
    const std::uint64_t key = distinct[position].first;
    if (index.contains(key)) {
      shared.join(key, distinct_hash[position], id);
      ++len_;
    } else if (finished) {
      core::log::error(kTarget, fmt::format(kInsertFailed, id, fmt::format("the vector it shares with id={} was not stored", key)));
    }
  }
  return finished;
}

bool HnswIndex::add_distinct_locked(std::span<const std::pair<std::uint64_t, std::span<const float>>> distinct,
                                    const std::atomic<bool>& stop) {
  if (distinct.empty()) return true;
  auto& index = native_->index;
  const std::size_t held = index.size();
  if (index.capacity() < held + distinct.size() &&
      !reserve_locked(std::max({kMinCapacity, held + distinct.size(), 2 * held}))) {
    return true;
  }

  // Until the index holds kSequentialSeed vectors one thread adds; the rest, when at least two are
  // left, are added concurrently, each worker passing its own thread slot to the native add. An
  // add that takes the slot of a removed vector overwrites it in place while other adds' searches
  // may still pass through it (the graph keeps its links to a removed vector), so as many adds as
  // there are freed slots also go one by one: the concurrent ones then take new slots only.
  const std::size_t freed = static_cast<std::size_t>(get_slot(index.cend())) - index.size();
  const std::size_t seed =
      std::min(std::max(held < kSequentialSeed ? kSequentialSeed - held : 0, freed), distinct.size());
  const std::size_t sequential = distinct.size() - seed < 2 ? distinct.size() : seed;
  for (std::size_t i = 0; i < sequential; ++i) {
    if (stop_set(stop)) return false;
    const auto [id, vector] = distinct[i];
    auto result = add_native(index, id, vector, 0);
    if (result) {
      ++len_;
    } else {
      core::log::error(kTarget, fmt::format(kInsertFailed, id, result.error()));
    }
  }
  if (sequential == distinct.size()) return true;

  const auto concurrent = std::span<const Item>(distinct).subspan(sequential);
  const auto hardware = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  const std::size_t workers = std::min({hardware, thread_slots_, concurrent.size()});
  // A batch of at most kPlannedBatch (a commit's) is added in the groups plan_groups makes, judged
  // by link_radius_; a larger one (a rebuild) item by item, in any order. Each add is stamped when
  // it starts and when it ends, to tell afterwards which adds ran side by side.
  const bool planned = concurrent.size() <= kPlannedBatch;
  const bool learned = std::isfinite(link_radius_);
  const Groups groups = plan_groups(index, concurrent, planned ? std::optional(link_radius_) : std::nullopt);
  std::atomic<std::uint64_t> clock{0};
  std::vector<std::uint64_t> started(concurrent.size(), 0);
  std::vector<std::uint64_t> ended(concurrent.size(), 0);
  std::vector<std::size_t> added(workers, 0);
  // Per worker: (position in `concurrent`, error text) of each failed add, logged in item order.
  std::vector<std::vector<std::pair<std::size_t, std::string>>> failures(workers);
  const std::size_t group_count = groups.bounds.size() - 1;
  core::concurrency::parallel_for(
      core::concurrency::shared_pool(), group_count, workers, [&](std::size_t g, std::size_t slot) noexcept {
        for (std::size_t k = groups.bounds[g]; k < groups.bounds[g + 1] && !stop_set(stop); ++k) {
          const std::size_t i = groups.order[k];
          const auto [id, vector] = concurrent[i];
          // Acquire and release: an add stamped after another's end sees all that add wrote.
          started[i] = clock.fetch_add(1, std::memory_order_acq_rel);
          auto result = add_native(index, id, vector, slot);
          ended[i] = clock.fetch_add(1, std::memory_order_acq_rel);
          if (result) {
            ++added[slot];
            continue;
          }
          try {
            failures[slot].emplace_back(i, std::move(result.error()));
          } catch (...) {
            // Out of memory while noting a failure: the id is left out either way.
          }
        }
      });
  for (std::size_t count : added) len_ += count;
  std::vector<std::pair<std::size_t, std::string>> failed;
  for (auto& list : failures) std::ranges::move(list, std::back_inserter(failed));
  std::ranges::sort(failed, {}, &std::pair<std::size_t, std::string>::first);
  for (const auto& [i, text] : failed) core::log::error(kTarget, fmt::format(kInsertFailed, concurrent[i].first, text));
  if (stop_set(stop)) return false;

  // Each vector added concurrently that a search for itself does not find is added again by one
  // thread; so is, in a commit's batch, the later of two vectors whose adds ran side by side and
  // that turn out to lie among each other's nearest neighbours after all, so that it links to the
  // earlier as an add one by one would. A re-add links its vector anew, so the re-added vectors
  // are checked again. The others were found once and a re-add changes only a few neighbours'
  // links, so they are not searched for again: in a rebuild that repeated all of its searches.
  // An add that no other add overlapped is an add one by one, and is not checked; unless
  // link_radius_ is still unknown (the batch was then one group), as the check measures it.
  const auto side_by_side = [&started, &ended](std::size_t i, std::size_t j) {
    return started[i] < ended[j] && started[j] < ended[i];
  };
  std::vector<std::size_t> checked;
  checked.reserve(concurrent.size());
  for (std::size_t i = 0; i < concurrent.size(); ++i) {
    bool alone = planned && learned;
    for (std::size_t j = 0; j < concurrent.size() && alone; ++j) alone = j == i || !side_by_side(i, j);
    if (!alone) checked.push_back(i);
  }
  for (std::size_t round = 0; round < kReaddRounds && !checked.empty(); ++round) {
    if (!planned) {
      // A rebuild's check costs about half its adds at the index's own beam. So it first searches
      // with the narrowest beam that gives the results wanted: a vector found that way is found by
      // a wider beam too, and only the others are searched for again as the index searches.
      index.change_expansion_search(kReachableWithin);
      const Reach quick = search_items(index, concurrent, checked, workers, stop);
      index.change_expansion_search(kExpansionSearch);
      if (stop_set(stop)) return false;
      std::erase_if(checked, [&quick](std::size_t i) { return quick.missed[i] == 0; });
      if (checked.empty()) break;
    }
    Reach reach = search_items(index, concurrent, checked, workers, stop);
    if (stop_set(stop)) return false;
    if (round == 0 && planned) {
      std::vector<float> radii;
      radii.reserve(checked.size());
      for (const std::size_t i : checked) radii.push_back(reach.radius[i]);
      link_radius_ = median_radius(std::move(radii));
      for (const std::size_t i : checked) {
        for (std::size_t j = 0; j < i && reach.missed[i] == 0; ++j) {
          const float near = std::max(reach.radius[i], reach.radius[j]);
          if (side_by_side(i, j) && distance(index, concurrent[i].second, concurrent[j].second) <= near) {
            reach.missed[i] = 1;
          }
        }
      }
    }
    const auto [readded, lost] = readd_marked(index, concurrent, reach.missed, stop);
    len_ = lost >= len_ ? 0 : len_ - lost;
    if (stop_set(stop)) return false;
    if (readded == 0) break;
    std::erase_if(checked, [&reach](std::size_t i) { return reach.missed[i] == 0; });
  }
  return true;
}

void HnswIndex::defer_changes() {
  std::unique_lock lock(mu_);
  if (deferred_ || native_ || len_ != 0) return;
  deferred_.emplace();
}

void HnswIndex::insert_deferred_locked(std::uint64_t id, std::span<const float> vector) {
  // The same steps as a direct insert, on ids alone: removing the last id releases the dimension.
  Deferred& d = *deferred_;
  if (d.dimension == vector.size() && id != kReservedId) {
    // The common case in one lookup: taking the id out and back in leaves the set and, since it
    // is not empty between, the dimension as they are.
    d.ids.insert(id);
    return;
  }
  if (d.ids.erase(id) > 0 && d.ids.empty()) d.dimension.reset();
  if (vector.empty()) return;
  if (id == kReservedId) {
    core::log::warn(kTarget, fmt::format(kReservedIdSkipped, id));
    return;
  }
  if (d.dimension && *d.dimension != vector.size()) {
    core::log::warn(kTarget, fmt::format(kDimensionMismatch, *d.dimension, vector.size(), id));
    return;
  }
  d.dimension = vector.size();
  d.ids.insert(id);
}

void HnswIndex::apply_deferred(const VectorLookup& lookup) {
  std::unique_lock lock(mu_);
  if (build_pending_locked()) {
    build_if_pending_locked();
    return;
  }
  if (!deferred_) return;
  build_deferred_locked(lookup);
}

std::vector<std::uint64_t> HnswIndex::deferred_ids() const {
  std::shared_lock lock(mu_);
  if (!deferred_) return {};
  return {deferred_->ids.begin(), deferred_->ids.end()};
}

std::optional<std::size_t> HnswIndex::deferred_dimension() const {
  std::shared_lock lock(mu_);
  if (!deferred_ || deferred_->ids.empty()) return std::nullopt;
  return deferred_->dimension;
}

void HnswIndex::apply_deferred_when_searched(VectorLookup lookup) {
  std::unique_lock lock(mu_);
  if (!deferred_ || deferred_->lookup) return;
  deferred_->lookup = std::move(lookup);
}

void HnswIndex::build_deferred_locked(const VectorLookup& lookup) {
  Deferred d = std::move(*deferred_);
  deferred_.reset();
  std::vector<std::pair<std::uint64_t, std::span<const float>>> items;
  items.reserve(d.ids.size());
  for (std::uint64_t id : d.ids) items.emplace_back(id, lookup(id));
  insert_many_locked(items, kNeverStop);
}

void HnswIndex::build_if_pending_locked() {
  if (!build_pending_locked()) return;
  const VectorLookup lookup = std::move(deferred_->lookup);
  build_deferred_locked(lookup);
}

bool HnswIndex::remove(std::uint64_t id) {
  std::unique_lock lock(mu_);
  build_if_pending_locked();
  return remove_locked(id);
}

bool HnswIndex::remove_locked(std::uint64_t id) {
  if (deferred_) {
    if (deferred_->ids.erase(id) == 0) return false;
    if (deferred_->ids.empty()) deferred_->dimension.reset();
    return true;
  }
  if (!native_ || id == kReservedId) return false;
  SharedVectors& shared = native_->shared;
  if (shared.shared(id)) return remove_shared_locked(id);
  auto& index = native_->index;
  const std::size_t dimensions = *dimension_;
  // The removed count, and the content hash of the vector removed.
  auto removed = call_native([&index, id, dimensions]() -> NativeValue<std::pair<std::size_t, std::uint64_t>> {
    if (!index.contains(id)) return std::pair<std::size_t, std::uint64_t>(0, 0);
    std::vector<float> held(dimensions);
    if (index.get(id, held.data()) != 1) return std::unexpected(std::string("the stored vector could not be read"));
    const std::uint64_t hash = SharedVectors::content_hash(held);
    auto result = index.remove(id);
    if (!result) return std::unexpected(release_error(result.error));
    return std::pair(result.completed, hash);
  });
  if (!removed) {
    core::log::error(kTarget, fmt::format(kDeleteFailed, id, removed.error()));
    return false;
  }
  const auto [count, hash] = *removed;
  if (count == 0) return false;
  shared.unstore(hash, id);
  drop_removed_locked(count);
  return true;
}

bool HnswIndex::remove_shared_locked(std::uint64_t id) {
  SharedVectors& shared = native_->shared;
  if (shared.key_of(id) == id) {
    // The entry keeps its vector and its place in the graph under the next sharer's id.
    const auto sharers = shared.sharers(id);
    const std::uint64_t next = sharers[0] != id ? sharers[0] : sharers[1];
    auto& index = native_->index;
    auto renamed = call_native([&index, id, next]() -> NativeResult {
      auto result = index.rename(id, next);
      if (!result) return std::unexpected(release_error(result.error));
      if (result.completed != 1) return std::unexpected(std::string("the entry was not renamed"));
      return {};
    });
    if (!renamed) {
      core::log::error(kTarget, fmt::format(kDeleteFailed, id, renamed.error()));
      return false;
    }
  }
  shared.leave(id);
  drop_removed_locked(1);
  return true;
}

void HnswIndex::drop_removed_locked(std::size_t count) {
  const std::size_t old_len = len_;
  len_ = count >= old_len ? 0 : old_len - count;
  if (count >= old_len) {
    native_.reset();
    dimension_.reset();
    link_radius_ = std::numeric_limits<float>::infinity();
  }
}

void HnswIndex::build_before_read(std::shared_lock<std::shared_mutex>& lock) const {
  if (!build_pending_locked()) return;
  // The first search builds, under the exclusive lock; a search that waited for it finds it
  // done. The index is never created const (its owner holds it by pointer), and the build
  // changes how the index holds its vectors, not what it answers.
  lock.unlock();
  {
    std::unique_lock build(mu_);
    const_cast<HnswIndex*>(this)->build_if_pending_locked();
  }
  lock.lock();
}

std::vector<ScoredId> HnswIndex::search(std::span<const float> query, std::size_t k) const {
  std::shared_lock lock(mu_);
  build_before_read(lock);
  if (!native_ || query.empty() || k == 0 || *dimension_ != query.size()) return {};
  const auto& index = native_->index;
  // Every entry holds at least one node, so the k nearest entries hold the k nearest nodes.
  const std::size_t wanted = std::min(k, index.size());
  if (wanted == 0) return {};
  const auto hits =
      native_search(search_slots_, [&index, query, wanted] { return index.search(query.data(), wanted); });
  return expand_hits(native_->shared, hits, k, [](std::uint64_t) { return true; });
}

std::vector<ScoredId> HnswIndex::search_among(std::span<const float> query, std::size_t k,
                                              const IdSelection& ids) const {
  std::shared_lock lock(mu_);
  build_before_read(lock);
  if (!native_ || query.empty() || k == 0 || *dimension_ != query.size() || ids.empty() || len_ == 0) return {};
  const auto& index = native_->index;
  const SharedVectors& shared = native_->shared;
  const std::size_t dimensions = *dimension_;

  if (ids.size() * ids.size() <= kExactAmongFactor * len_) {
    auto found = call_native([&]() -> NativeValue<std::vector<ScoredId>> {
      const std::vector<std::uint64_t> listed = ids.list();
      // Each stored vector is read once, however many of the ids share it.
      std::vector<float> stored(listed.size() * dimensions);
      std::unordered_map<std::uint64_t, std::size_t> read_shared;  // key -> vector's position in `stored`
      std::vector<exact::IdVector> items;
      items.reserve(listed.size());
      std::size_t vectors = 0;
      const auto read = [&](std::uint64_t key) -> std::optional<std::size_t> {
        if (index.get(key, stored.data() + vectors * dimensions) != 1) return std::nullopt;
        return vectors++;
      };
      for (const std::uint64_t id : listed) {
        if (id == kReservedId) continue;
        std::optional<std::size_t> at;
        if (!shared.shared(id)) {
          at = read(id);
        } else if (const auto it = read_shared.find(shared.key_of(id)); it != read_shared.end()) {
          at = it->second;
        } else if ((at = read(shared.key_of(id)))) {
          read_shared.emplace(shared.key_of(id), *at);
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
  const auto qualifies = [&shared, &ids, &among](us::default_key_t key) noexcept {
    const auto sharers = shared.sharers(static_cast<std::uint64_t>(key));
    if (sharers.empty()) return ids.contains(static_cast<std::uint64_t>(key));
    return std::ranges::any_of(sharers, among);
  };
  const std::size_t wanted = std::min({k, index.size(), ids.size()});
  const auto hits = native_search(search_slots_, [&index, &qualifies, query, wanted] {
    return index.filtered_search(query.data(), wanted, qualifies);
  });
  return expand_hits(shared, hits, k, among);
}

bool HnswIndex::holds_exactly(std::span<const std::pair<std::uint64_t, std::span<const float>>> vectors) const {
  std::shared_lock lock(mu_);
  if (deferred_ || len_ != vectors.size()) return false;
  if (vectors.empty()) return true;
  if (!native_) return false;
  const auto& index = native_->index;
  const SharedVectors& shared = native_->shared;
  const std::size_t dims = *dimension_;
  // Pieces of this many ids are compared by one worker, so that the shared counter is not the cost.
  constexpr std::size_t kPiece = 1024;
  const std::size_t pieces = (vectors.size() + kPiece - 1) / kPiece;
  const std::size_t workers = std::min(std::max<std::size_t>(1, std::thread::hardware_concurrency()), pieces);
  std::atomic<bool> equal{true};
  core::concurrency::parallel_for(
      core::concurrency::shared_pool(), pieces, workers, [&](std::size_t p, std::size_t) noexcept {
        auto same = call_native([&]() -> NativeValue<bool> {
          std::vector<float> held(dims);
          const std::size_t end = std::min(vectors.size(), (p + 1) * kPiece);
          for (std::size_t i = p * kPiece; i < end && equal.load(std::memory_order_relaxed); ++i) {
            const auto [id, vector] = vectors[i];
            // A key usearch cannot hold is never held, and the count then cannot match.
            if (vector.size() != dims || id == kReservedId || index.get(shared.key_of(id), held.data()) != 1 ||
                std::memcmp(held.data(), vector.data(), dims * sizeof(float)) != 0) {
              return false;
            }
          }
          return true;
        });
        if (!same || !*same) equal.store(false, std::memory_order_relaxed);
      });
  return equal.load();
}

bool HnswIndex::save(const std::function<bool(std::span<const std::byte>)>& output) const {
  std::shared_lock lock(mu_);
  if (!native_ || len_ == 0) return false;
  const auto& index = native_->index;
  auto saved = call_native([&index, &output]() -> NativeResult {
    auto result = index.save_to_stream([&output](const void* data, std::size_t size) {
      return output(std::span<const std::byte>(static_cast<const std::byte*>(data), size));
    });
    if (!result) return std::unexpected(release_error(result.error));
    return {};
  });
  if (!saved) {
    core::log::error(kTarget, fmt::format(kSaveFailed, saved.error()));
    return false;
  }
  return true;
}

std::unique_ptr<HnswIndex> HnswIndex::load(std::span<const std::byte> serialized) {
  auto loaded = std::make_unique<HnswIndex>();
  const std::size_t slots = loaded->thread_slots_;
  auto made = call_native([&serialized, slots]() -> NativeValue<std::unique_ptr<NativeIndex>> {
    // The dimension here is a placeholder: the form carries its own and the load replaces it. The
    // reservation sets the thread slots, which the load keeps.
    us::metric_punned_t metric(1, us::metric_kind_t::cos_k, us::scalar_kind_t::f32_k);
    us::index_dense_config_t config(kConnectivity, kExpansionAdd, kExpansionSearch);
    config.multi = false;
    auto state = us::index_dense_t::make(metric, config);
    if (!state) return std::unexpected(release_error(state.error));
    auto& index = state.index;
    if (!index.try_reserve(us::index_limits_t(0, slots))) return std::unexpected(std::string("failed to reserve memory"));
    std::size_t at = 0;
    auto result = index.load_from_stream([&serialized, &at](void* data, std::size_t size) {
      if (size > serialized.size() - at) return false;
      std::memcpy(data, serialized.data() + at, size);
      at += size;
      return true;
    });
    if (!result) return std::unexpected(release_error(result.error));
    if (at != serialized.size()) return std::unexpected(std::string("bytes left after the index"));
    if (index.metric_kind() != us::metric_kind_t::cos_k || index.scalar_kind() != us::scalar_kind_t::f32_k ||
        index.multi() || index.dimensions() == 0 || index.size() == 0) {
      return std::unexpected(std::string("not an index this class saved"));
    }
    auto native = std::make_unique<NativeIndex>(NativeIndex{std::move(index), {}});
    if (!index_stored_vectors(*native)) return std::unexpected(std::string("a vector is stored under two ids"));
    return native;
  });
  if (!made) {
    core::log::error(kTarget, fmt::format(kLoadFailed, made.error()));
    return nullptr;
  }
  loaded->dimension_ = (*made)->index.dimensions();
  loaded->len_ = (*made)->index.size();
  loaded->native_ = std::move(*made);
  return loaded;
}

bool HnswIndex::index_stored_vectors(NativeIndex& native) {
  const auto& index = native.index;
  std::vector<us::default_key_t> keys(index.size());
  index.export_keys(keys.data(), 0, keys.size());
  const std::size_t dimensions = index.dimensions();
  // (content hash, key) of every stored vector, hashed on the shared pool.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> hashed(keys.size());
  constexpr std::size_t kPiece = 1024;
  const std::size_t pieces = (keys.size() + kPiece - 1) / kPiece;
  const std::size_t workers = std::min(std::max<std::size_t>(1, std::thread::hardware_concurrency()), pieces);
  core::concurrency::parallel_for(
      core::concurrency::shared_pool(), pieces, workers, [&](std::size_t p, std::size_t) noexcept {
        std::vector<float> held(dimensions);
        for (std::size_t i = p * kPiece; i < std::min(keys.size(), (p + 1) * kPiece); ++i) {
          const auto key = static_cast<std::uint64_t>(keys[i]);
          // A key whose vector cannot be read gets a hash no vector has, and the check below fails.
          hashed[i] = {index.get(keys[i], held.data()) == 1 ? SharedVectors::content_hash(held) : 0, key};
        }
      });
  std::ranges::sort(hashed);
  std::vector<float> a(dimensions);
  std::vector<float> b(dimensions);
  for (std::size_t i = 1; i < hashed.size(); ++i) {
    if (hashed[i].first != hashed[i - 1].first) continue;
    if (index.get(hashed[i].second, a.data()) != 1 || index.get(hashed[i - 1].second, b.data()) != 1 ||
        std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0) {
      return false;
    }
  }
  native.shared.reserve(hashed.size());
  for (const auto& [hash, key] : hashed) native.shared.store(hash, key);
  return true;
}

void HnswIndex::insert_copies(std::span<const std::pair<std::uint64_t, std::span<const float>>> items) {
  std::unique_lock lock(mu_);
  if (!native_ || deferred_) return;
  const auto& index = native_->index;
  SharedVectors& shared = native_->shared;
  for (const auto& [id, vector] : items) {
    if (vector.size() != *dimension_ || id == kReservedId || index.contains(id) || shared.shared(id)) continue;
    const std::uint64_t hash = SharedVectors::content_hash(vector);
    if (const auto key = find_stored_locked(hash, vector)) {
      shared.join(*key, hash, id);
      ++len_;
    }
  }
}

HnswIndex::MemoryUse HnswIndex::memory_use() const {
  std::shared_lock lock(mu_);
  if (!native_) return {};
  return {native_->index.memory_usage() + native_->shared.hash_bytes(), native_->shared.sharer_bytes()};
}

bool HnswIndex::contains(std::uint64_t id) const {
  std::shared_lock lock(mu_);
  if (build_pending_locked()) return deferred_->ids.contains(id);
  if (!native_ || id == kReservedId) return false;
  const auto& index = native_->index;
  if (native_->shared.shared(id)) return true;
  auto found = call_native([&index, id]() -> NativeValue<bool> { return index.contains(id); });
  return found && *found;
}

std::size_t HnswIndex::len() const {
  std::shared_lock lock(mu_);
  if (build_pending_locked()) return deferred_->ids.size();
  return len_;
}

bool HnswIndex::is_empty() const { return len() == 0; }

std::size_t HnswIndex::entries() const {
  std::shared_lock lock(mu_);
  return native_ ? native_->index.size() : 0;
}

std::optional<std::size_t> HnswIndex::dimension() const {
  std::shared_lock lock(mu_);
  if (build_pending_locked()) return deferred_->ids.empty() ? std::nullopt : deferred_->dimension;
  if (len_ == 0) return std::nullopt;
  return dimension_;
}

}  // namespace storage::index::hnsw
