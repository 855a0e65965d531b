#include "storage/index/hnsw/hnsw_index.h"

#include <algorithm>
#include <exception>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <usearch/index_dense.hpp>

#include "core/log/log.h"
#include "query/execution/ordering.h"

namespace storage::index::hnsw {

namespace {

namespace us = unum::usearch;

constexpr std::string_view kTarget = "storage::index::hnsw";
constexpr std::size_t kConnectivity = 16;
constexpr std::size_t kExpansionAdd = 128;
constexpr std::size_t kExpansionSearch = 64;
constexpr std::size_t kMinCapacity = 64;

// The index's log events, one template each.
constexpr auto kCreateFailed = "HnswIndex: failed to create usearch index: {}";
constexpr auto kReserveFailed = "HnswIndex: reserve({}) failed: {}";
constexpr auto kDeleteFailed = "HnswIndex::delete id={}: {}";
constexpr auto kDimensionMismatch =
    "HnswIndex::insert: dimension mismatch (expected Some({}), got {}), skipping id={}";
constexpr auto kReservedIdSkipped = "HnswIndex::insert: id is reserved by the index, skipping id={}";
constexpr auto kInsertFailed = "HnswIndex::insert id={}: {}";
constexpr auto kSearchFailed = "HnswIndex::search: {}";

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

}  // namespace

struct HnswIndex::NativeIndex {
  us::index_dense_t index;
};

HnswIndex::HnswIndex()
    : thread_slots_(choose_thread_slots()), search_slots_(static_cast<std::ptrdiff_t>(thread_slots_)) {}

HnswIndex::~HnswIndex() = default;

void HnswIndex::insert(std::uint64_t id, std::span<const float> vector) {
  std::unique_lock lock(mu_);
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

  if (!dimension_) {
    const std::size_t dimensions = vector.size();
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
      return;
    }
    native_ = std::move(*created);
    dimension_ = dimensions;
  }

  // The native index never grows by itself: an add beyond its capacity fails, and one without
  // thread slots (a fresh index before its first reservation) writes out of bounds. So reserve
  // ahead, always with the same explicit slot count, and never add after a failed reservation.
  auto& index = native_->index;
  const std::size_t held = std::max(len_, index.size());
  if (index.capacity() < held + 1) {
    const std::size_t want = std::max(kMinCapacity, 2 * (held + 1));
    const std::size_t slots = thread_slots_;
    auto reserved = call_native([&index, want, slots]() -> NativeResult {
      if (!index.try_reserve(us::index_limits_t(want, slots))) {
        return std::unexpected(std::string("failed to reserve memory"));
      }
      return {};
    });
    if (!reserved) {
      core::log::warn(kTarget, fmt::format(kReserveFailed, want, reserved.error()));
      return;
    }
  }

  auto added = call_native([&index, id, vector]() -> NativeResult {
    auto result = index.add(id, vector.data());
    if (!result) return std::unexpected(release_error(result.error));
    return {};
  });
  if (!added) {
    core::log::error(kTarget, fmt::format(kInsertFailed, id, added.error()));
    return;
  }
  ++len_;
}

bool HnswIndex::remove(std::uint64_t id) {
  std::unique_lock lock(mu_);
  return remove_locked(id);
}

bool HnswIndex::remove_locked(std::uint64_t id) {
  if (!native_ || id == kReservedId) return false;
  auto& index = native_->index;
  auto removed = call_native([&index, id]() -> NativeValue<std::size_t> {
    if (!index.contains(id)) return 0;
    auto result = index.remove(id);
    if (!result) return std::unexpected(release_error(result.error));
    return result.completed;
  });
  if (!removed) {
    core::log::error(kTarget, fmt::format(kDeleteFailed, id, removed.error()));
    return false;
  }
  const std::size_t count = *removed;
  if (count == 0) return false;
  const std::size_t old_len = len_;
  len_ = count >= old_len ? 0 : old_len - count;
  if (count >= old_len) {
    native_.reset();
    dimension_.reset();
  }
  return true;
}

std::vector<ScoredId> HnswIndex::search(std::span<const float> query, std::size_t k) const {
  std::shared_lock lock(mu_);
  if (!native_ || query.empty() || k == 0 || *dimension_ != query.size()) return {};
  const std::size_t wanted = std::min(k, len_);
  if (wanted == 0) return {};

  const auto& index = native_->index;
  auto found = call_native([this, &index, query, wanted]() -> NativeValue<std::vector<ScoredId>> {
    // The slot is declared first so that it is released only after the result is destroyed.
    const SearchSlot slot(search_slots_);
    auto result = index.search(query.data(), wanted);
    if (!result) return std::unexpected(release_error(result.error));
    std::vector<ScoredId> out;
    out.reserve(result.size());
    for (std::size_t i = 0; i < result.size(); ++i) {
      const auto match = result[i];
      out.emplace_back(static_cast<std::uint64_t>(match.member.key), 1.0f - match.distance);
    }
    return out;
  });
  if (!found) {
    core::log::error(kTarget, fmt::format(kSearchFailed, found.error()));
    return {};
  }
  std::ranges::stable_sort(*found, [](const ScoredId& a, const ScoredId& b) {
    return query::execution::score_ranks_before(a.second, b.second);
  });
  return std::move(*found);
}

std::size_t HnswIndex::len() const {
  std::shared_lock lock(mu_);
  return len_;
}

bool HnswIndex::is_empty() const {
  std::shared_lock lock(mu_);
  return len_ == 0;
}

std::optional<std::size_t> HnswIndex::dimension() const {
  std::shared_lock lock(mu_);
  if (len_ == 0) return std::nullopt;
  return dimension_;
}

}  // namespace storage::index::hnsw
