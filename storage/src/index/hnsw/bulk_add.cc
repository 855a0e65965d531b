#include "index/hnsw/bulk_add.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/concurrency/join_handle.h"
#include "core/concurrency/parallel_for.h"
#include "core/log/log.h"
#include "index/hnsw/log_events.h"

namespace storage::index::hnsw {

namespace {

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

bool stop_set(const std::atomic<bool>& stop) noexcept { return stop.load(std::memory_order_relaxed); }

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

Groups plan_groups(const NativeIndex& index, std::span<const Item> items, std::optional<float> radius) {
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
      if (ri != rj && index.distance(items[i].second, items[j].second) <= *radius) {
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

Reach search_items(const NativeIndex& index, std::span<const Item> items,
                   const std::vector<std::size_t>& which, std::size_t workers, const std::atomic<bool>& stop) {
  Reach reach{std::vector<char>(items.size(), 0), std::vector<float>(items.size(), 0.0f)};
  core::concurrency::parallel_for(
      core::concurrency::shared_pool(), which.size(), workers, [&](std::size_t w, std::size_t slot) noexcept {
        if (stop_set(stop)) return;
        const std::size_t i = which[w];
        const auto [id, vector] = items[i];
        auto found = index.search(vector, kReachableWithin, slot);
        if (!found) return;
        bool own = false;
        float farthest = found->size() < kReachableWithin ? std::numeric_limits<float>::infinity() : 0.0f;
        for (const auto& [key, distance] : *found) {
          own = own || key == id;
          farthest = std::max(farthest, distance);
        }
        reach.missed[i] = own ? 0 : 1;
        reach.radius[i] = farthest;
      });
  return reach;
}

// Adds again in place (NativeIndex::readd), by one thread and in order, each of `items` marked in
// `readd`, until `stop` is set. Returns how many items were added again, and how many the index no
// longer holds (a failed re-add, logged).
std::pair<std::size_t, std::size_t> readd_marked(NativeIndex& index, std::span<const Item> items,
                                                 const std::vector<char>& readd, const std::atomic<bool>& stop) {
  std::size_t readded_count = 0;
  std::size_t lost = 0;
  for (std::size_t i = 0; i < items.size() && !stop_set(stop); ++i) {
    if (readd[i] == 0) continue;
    const std::uint64_t id = items[i].first;
    if (!index.contains(id)) continue;  // its add failed, and was logged
    auto readded = index.readd(id);
    if (readded) {
      ++readded_count;
      continue;
    }
    core::log::error(kTarget, fmt::format(kInsertFailed, id, readded.error()));
    if (!index.contains(id)) ++lost;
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

}  // namespace

bool grow(NativeIndex& index, std::size_t wanted, std::size_t thread_slots) {
  if (auto reserved = index.reserve(wanted, thread_slots); !reserved) {
    core::log::warn(kTarget, fmt::format(kReserveFailed, wanted, reserved.error()));
    return false;
  }
  return true;
}

BulkAdded add_distinct(NativeIndex& index, std::span<const Item> distinct, std::size_t thread_slots,
                       float& link_radius, const std::atomic<bool>& stop) {
  BulkAdded out;
  if (distinct.empty()) return out;
  const std::size_t held = index.size();
  const std::size_t needed = index.capacity_for(distinct.size());
  if (index.capacity() < needed && !grow(index, std::max({kMinCapacity, needed, 2 * held}), thread_slots)) {
    return out;
  }

  // Until the index holds kSequentialSeed vectors one thread adds; the rest, when at least two are
  // left, are added concurrently, each worker passing its own thread slot to the native add.
  const std::size_t seed = std::min(held < kSequentialSeed ? kSequentialSeed - held : 0, distinct.size());
  const std::size_t sequential = distinct.size() - seed < 2 ? distinct.size() : seed;
  for (std::size_t i = 0; i < sequential; ++i) {
    if (stop_set(stop)) return {out.added, false};
    const auto [id, vector] = distinct[i];
    auto result = index.add(id, vector, 0);
    if (result) {
      ++out.added;
    } else {
      core::log::error(kTarget, fmt::format(kInsertFailed, id, result.error()));
    }
  }
  if (sequential == distinct.size()) return out;

  const auto concurrent = std::span<const Item>(distinct).subspan(sequential);
  const auto hardware = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  const std::size_t workers = std::min({hardware, thread_slots, concurrent.size()});
  // A batch of at most kPlannedBatch (a commit's) is added in the groups plan_groups makes, judged
  // by link_radius; a larger one (a rebuild) item by item, in any order. Each add is stamped when
  // it starts and when it ends, to tell afterwards which adds ran side by side.
  const bool planned = concurrent.size() <= kPlannedBatch;
  const bool learned = std::isfinite(link_radius);
  const Groups groups = plan_groups(index, concurrent, planned ? std::optional(link_radius) : std::nullopt);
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
          auto result = index.add(id, vector, slot);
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
  for (std::size_t count : added) out.added += count;
  std::vector<std::pair<std::size_t, std::string>> failed;
  for (auto& list : failures) std::ranges::move(list, std::back_inserter(failed));
  std::ranges::sort(failed, {}, &std::pair<std::size_t, std::string>::first);
  for (const auto& [i, text] : failed) core::log::error(kTarget, fmt::format(kInsertFailed, concurrent[i].first, text));
  if (stop_set(stop)) return {out.added, false};

  // Each vector added concurrently that a search for itself does not find is added again by one
  // thread; so is, in a commit's batch, the later of two vectors whose adds ran side by side and
  // that turn out to lie among each other's nearest neighbours after all, so that it links to the
  // earlier as an add one by one would. A re-add links its vector anew, so the re-added vectors
  // are checked again. The others were found once and a re-add changes only a few neighbours'
  // links, so they are not searched for again: in a rebuild that repeated all of its searches.
  // An add that no other add overlapped is an add one by one, and is not checked; unless
  // link_radius is still unknown (the batch was then one group), as the check measures it.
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
      index.set_search_expansion(kReachableWithin);
      const Reach quick = search_items(index, concurrent, checked, workers, stop);
      index.set_search_expansion(NativeIndex::kExpansionSearch);
      if (stop_set(stop)) return {out.added, false};
      std::erase_if(checked, [&quick](std::size_t i) { return quick.missed[i] == 0; });
      if (checked.empty()) break;
    }
    Reach reach = search_items(index, concurrent, checked, workers, stop);
    if (stop_set(stop)) return {out.added, false};
    if (round == 0 && planned) {
      std::vector<float> radii;
      radii.reserve(checked.size());
      for (const std::size_t i : checked) radii.push_back(reach.radius[i]);
      link_radius = median_radius(std::move(radii));
      for (const std::size_t i : checked) {
        for (std::size_t j = 0; j < i && reach.missed[i] == 0; ++j) {
          const float near = std::max(reach.radius[i], reach.radius[j]);
          if (side_by_side(i, j) && index.distance(concurrent[i].second, concurrent[j].second) <= near) {
            reach.missed[i] = 1;
          }
        }
      }
    }
    const auto [readded, lost] = readd_marked(index, concurrent, reach.missed, stop);
    out.added = lost >= out.added ? 0 : out.added - lost;
    if (stop_set(stop)) return {out.added, false};
    if (readded == 0) break;
    std::erase_if(checked, [&reach](std::size_t i) { return reach.missed[i] == 0; });
  }
  return out;
}

}  // namespace storage::index::hnsw
