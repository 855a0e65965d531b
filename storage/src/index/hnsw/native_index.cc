#include "index/hnsw/native_index.h"

#include <algorithm>
#include <cstring>

#include "storage/archive/archive_format.h"
#include "storage/index/hnsw/usearch_metric.h"

namespace storage::index::hnsw {

namespace {

namespace us = unum::usearch;

// Takes a failed result's error text. A usearch error object throws from its destructor unless
// its message was released first.
std::string release_error(us::error_t& error) {
  const char* text = error.release();
  return text != nullptr ? std::string(text) : std::string("unknown error");
}

us::index_dense_config_t configuration() {
  us::index_dense_config_t config(NativeIndex::kConnectivity, NativeIndex::kExpansionAdd, NativeIndex::kExpansionSearch);
  config.multi = false;
  return config;
}

// The slots usearch has handed out: those of the entries it holds and those its removes freed.
std::size_t slots_in_use(const us::index_dense_t& index) noexcept {
  return static_cast<std::size_t>(get_slot(index.cend()));
}

// The parked keys follow usearch's form when there are any: their count, then the keys
// ascending, each a little-endian u64.
constexpr std::size_t kKeyBytes = sizeof(std::uint64_t);

std::vector<std::byte> parked_trailer(const std::unordered_set<std::uint64_t>& parked) {
  std::vector<std::uint64_t> keys(parked.begin(), parked.end());
  std::ranges::sort(keys);
  std::vector<std::byte> out((keys.size() + 1) * kKeyBytes);
  archive::store<std::uint64_t>(out, 0, keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) archive::store<std::uint64_t>(out, (i + 1) * kKeyBytes, keys[i]);
  return out;
}

// The parked keys of the bytes after usearch's form: none when there are no bytes.
NativeIndex::Result<std::unordered_set<std::uint64_t>> read_parked(std::span<const std::byte> trailer) {
  std::unordered_set<std::uint64_t> parked;
  if (trailer.empty()) return parked;
  const std::uint64_t count = trailer.size() >= kKeyBytes ? archive::load<std::uint64_t>(trailer, 0) : 0;
  if (count == 0 || count > trailer.size() / kKeyBytes || trailer.size() != (count + 1) * kKeyBytes) {
    return std::unexpected(std::string("bytes left after the index"));
  }
  for (std::size_t i = 1; i <= count; ++i) {
    const auto key = archive::load<std::uint64_t>(trailer, i * kKeyBytes);
    if (key == NativeIndex::kReservedKey || !parked.insert(key).second) {
      return std::unexpected(std::string("a parked key repeats or is reserved"));
    }
  }
  return parked;
}

}  // namespace

NativeIndex::Result<NativeIndex> NativeIndex::create(std::size_t dimensions) {
  return call_native([dimensions]() -> Result<NativeIndex> {
    auto state = us::index_dense_t::make(usearch_cosine_metric(dimensions), configuration());
    if (!state) return std::unexpected(release_error(state.error));
    return NativeIndex(std::move(state.index));
  });
}

NativeIndex::Result<NativeIndex> NativeIndex::load(std::span<const std::byte> serialized, std::size_t thread_slots) {
  return call_native([serialized, thread_slots]() -> Result<NativeIndex> {
    // The dimension here is a placeholder: the form carries its own, with which the load replaces
    // the metric by usearch's own; it is set back to ours below. The reservation sets the thread
    // slots, which the load keeps.
    auto state = us::index_dense_t::make(usearch_cosine_metric(1), configuration());
    if (!state) return std::unexpected(release_error(state.error));
    auto& index = state.index;
    if (!index.try_reserve(us::index_limits_t(0, thread_slots))) {
      return std::unexpected(std::string("failed to reserve memory"));
    }
    std::size_t at = 0;
    auto result = index.load_from_stream([serialized, &at](void* data, std::size_t size) {
      if (size > serialized.size() - at) return false;
      std::memcpy(data, serialized.data() + at, size);
      at += size;
      return true;
    });
    if (!result) return std::unexpected(release_error(result.error));
    if (index.metric_kind() != us::metric_kind_t::cos_k || index.scalar_kind() != us::scalar_kind_t::f32_k ||
        index.multi() || index.dimensions() == 0) {
      return std::unexpected(std::string("not an index this class saved"));
    }
    if (slots_in_use(index) != index.size()) {
      return std::unexpected(std::string("the index holds removed entries whose links are unknown"));
    }
    auto parked = read_parked(serialized.subspan(at));
    if (!parked) return std::unexpected(std::move(parked.error()));
    for (const std::uint64_t key : *parked) {
      if (!index.contains(key)) return std::unexpected(std::string("a parked key is not in the index"));
    }
    if (parked->size() >= index.size()) return std::unexpected(std::string("not an index this class saved"));
    if (!index.try_change_metric(usearch_cosine_metric(index.dimensions()))) {
      return std::unexpected(std::string("failed to reserve memory"));
    }
    NativeIndex loaded(std::move(index));
    loaded.parked_ = std::move(*parked);
    return loaded;
  });
}

std::size_t NativeIndex::capacity_for(std::size_t adds) const noexcept {
  return slots_in_use(index_) + (adds > reclaimable() ? adds - reclaimable() : 0);
}

NativeIndex::Result<void> NativeIndex::reserve(std::size_t wanted, std::size_t thread_slots) {
  return call_native([this, wanted, thread_slots]() -> Result<void> {
    if (!index_.try_reserve(us::index_limits_t(wanted, thread_slots))) {
      return std::unexpected(std::string("failed to reserve memory"));
    }
    return {};
  });
}

NativeIndex::Result<void> NativeIndex::add(std::uint64_t key, std::span<const float> vector, std::size_t slot) noexcept {
  return call_native([this, key, vector, slot]() -> Result<void> {
    if (parked_.contains(key)) {
      if (auto unlinked = unlink(key); !unlinked) return unlinked;
    } else if (unlinked_.empty()) {
      if (parked_.empty()) {
        auto result = index_.add(key, vector.data(), slot);
        if (!result) return std::unexpected(release_error(result.error));
        return {};
      }
      if (auto unlinked = unlink(*parked_.begin()); !unlinked) return unlinked;
    }
    return add_into_freed(key, vector, slot);
  });
}

NativeIndex::Result<void> NativeIndex::add_into_freed(std::uint64_t key, std::span<const float> vector,
                                                      std::size_t slot) {
  const auto freed = [this] { return slots_in_use(index_) - index_.size(); };
  const std::size_t before = freed();
  auto result = index_.add(key, vector.data(), slot);
  // usearch takes the oldest freed slot before it links the vector, and an add that fails from
  // there on has already written over that slot's links in part, so what it held is checked as a
  // reclaim's is. A failure before that leaves the slot free.
  if (freed() < before) {
    reclaimed_.push_back(std::move(unlinked_.front()));
    unlinked_.pop_front();
  }
  if (!result) return std::unexpected(release_error(result.error));
  return {};
}

bool NativeIndex::contains(std::uint64_t key) const noexcept {
  auto found = call_native([this, key]() -> Result<bool> { return !parked_.contains(key) && index_.contains(key); });
  return found && *found;
}

bool NativeIndex::in_graph(std::uint64_t key) const noexcept {
  auto found = call_native([this, key]() -> Result<bool> { return index_.contains(key); });
  return found && *found;
}

bool NativeIndex::get(std::uint64_t key, std::span<float> out) const noexcept {
  auto read = call_native([this, key, out]() -> Result<bool> {
    return !parked_.contains(key) && index_.get(key, out.data()) == 1;
  });
  return read && *read;
}

NativeIndex::Result<bool> NativeIndex::remove(std::uint64_t key) noexcept {
  return call_native([this, key]() -> Result<bool> {
    if (parked_.contains(key) || !index_.contains(key)) return false;
    parked_.insert(key);
    return true;
  });
}

NativeIndex::Reclaimed NativeIndex::note(std::uint64_t key) const {
  Reclaimed noted{std::vector<float>(index_.dimensions()), {}};
  if (index_.get(key, noted.vector.data()) != 1) noted.vector.clear();
  const auto heads = index_.neighbors(key, 0);
  noted.heads.reserve(heads.size());
  for (const auto member : heads) {
    if (member.key != index_.free_key()) noted.heads.push_back(member.key);
  }
  return noted;
}

NativeIndex::Result<void> NativeIndex::unlink(std::uint64_t key) {
  Reclaimed noted = note(key);
  unlinked_.push_back(std::move(noted));
  auto result = index_.remove(key);
  // The key table must no longer find the key: a remove that completes nothing, or leaves the
  // key findable, would leave a node searchable after it was deleted.
  if (!result || result.completed != 1 || index_.contains(key)) {
    unlinked_.pop_back();
    if (!result) return std::unexpected(release_error(result.error));
    return std::unexpected(std::string("the library did not remove an entry it holds"));
  }
  parked_.erase(key);
  return {};
}

NativeIndex::Result<void> NativeIndex::relink(std::uint64_t key) noexcept {
  return call_native([this, key]() -> Result<void> {
    if (!index_.contains(key)) return std::unexpected(std::string("the key is not in the index"));
    const bool parked = parked_.contains(key);
    if (auto unlinked = unlink(key); !unlinked) return unlinked;
    // A copy: the add hands the noted vector on to reclaimed_.
    const std::vector<float> vector = unlinked_.back().vector;
    if (auto added = add_into_freed(key, vector, 0); !added) return added;
    if (parked) parked_.insert(key);
    return {};
  });
}

NativeIndex::Result<void> NativeIndex::rename(std::uint64_t from, std::uint64_t to) noexcept {
  return call_native([this, from, to]() -> Result<void> {
    if (parked_.contains(from) || !index_.contains(from)) {
      return std::unexpected(std::string("the library did not move the entry to its new key"));
    }
    if (parked_.contains(to)) {
      if (auto unlinked = unlink(to); !unlinked) return unlinked;
    }
    auto result = index_.rename(from, to);
    if (!result) return std::unexpected(release_error(result.error));
    if (result.completed != 1 || index_.contains(from) || !index_.contains(to)) {
      return std::unexpected(std::string("the library did not move the entry to its new key"));
    }
    return {};
  });
}

NativeIndex::Result<std::vector<NativeIndex::Match>> NativeIndex::search(std::span<const float> query,
                                                                          std::size_t wanted,
                                                                          std::size_t slot) const noexcept {
  return call_native([&]() -> Result<std::vector<Match>> {
    if (parked_.empty()) return matches(index_.search(query.data(), wanted, slot));
    const auto held = [this](us::default_key_t key) noexcept { return !parked_.contains(key); };
    return matches(index_.filtered_search(query.data(), wanted, held, slot));
  });
}

NativeIndex::Result<std::vector<std::uint64_t>> NativeIndex::not_reached(std::span<const float> query,
                                                                        std::size_t wanted,
                                                                        std::vector<std::uint64_t> keys,
                                                                        std::size_t slot) const noexcept {
  return call_native([&]() -> Result<std::vector<std::uint64_t>> {
    std::vector<std::uint64_t> passed;
    passed.reserve(4 * wanted);
    bool complete = true;
    // Called for every entry the search takes into its beam; accepting all keeps the search plain.
    const auto note_key = [&](us::default_key_t key) noexcept {
      if (const auto it = std::ranges::find(keys, key); it != keys.end()) {
        *it = keys.back();
        keys.pop_back();
      }
      try {
        passed.push_back(key);
      } catch (...) {
        complete = false;
      }
      return true;
    };
    auto result = index_.filtered_search(query.data(), wanted, note_key, slot);
    if (!result) return std::unexpected(release_error(result.error));
    if (!complete) return std::unexpected(std::string("out of memory"));
    // So is an entry that one of them links to. Links mostly run both ways, so it is looked for
    // among the entries each key itself links to.
    std::ranges::sort(passed);
    std::erase_if(keys, [&](std::uint64_t key) {
      for (const auto next : index_.neighbors(key, 0)) {
        if (!std::ranges::binary_search(passed, next.key)) continue;
        for (const auto back : index_.neighbors(next.key, 0)) {
          if (back.key == key) return true;
        }
      }
      return false;
    });
    return std::move(keys);
  });
}

NativeIndex::Result<bool> NativeIndex::finds_itself(std::uint64_t key, std::size_t wanted,
                                                   std::size_t slot) const noexcept {
  return call_native([&]() -> Result<bool> {
    std::vector<float> vector(index_.dimensions());
    if (index_.get(key, vector.data()) != 1) return false;
    auto found = matches(index_.search(vector.data(), wanted, slot));
    if (!found) return std::unexpected(std::move(found.error()));
    return std::ranges::any_of(*found, [key](const Match& match) { return match.first == key; });
  });
}

NativeIndex::Result<std::vector<NativeIndex::Match>> NativeIndex::matches(us::index_dense_t::search_result_t result) {
  if (!result) return std::unexpected(release_error(result.error));
  std::vector<Match> out;
  out.reserve(result.size());
  for (std::size_t i = 0; i < result.size(); ++i) {
    const auto match = result[i];
    out.emplace_back(static_cast<std::uint64_t>(match.member.key), match.distance);
  }
  return out;
}

float NativeIndex::distance(std::span<const float> a, std::span<const float> b) const noexcept {
  return index_.metric()(reinterpret_cast<const us::byte_t*>(a.data()), reinterpret_cast<const us::byte_t*>(b.data()));
}

NativeIndex::Result<void> NativeIndex::save(const std::function<bool(std::span<const std::byte>)>& output) const noexcept {
  return call_native([this, &output]() -> Result<void> {
    auto result = index_.save_to_stream([&output](const void* data, std::size_t size) {
      return output(std::span<const std::byte>(static_cast<const std::byte*>(data), size));
    });
    if (!result) return std::unexpected(release_error(result.error));
    if (parked_.empty()) return {};
    const std::vector<std::byte> trailer = parked_trailer(parked_);
    if (!output(trailer)) return std::unexpected(std::string("the output refused the parked keys"));
    return {};
  });
}

std::vector<std::uint64_t> NativeIndex::keys() const {
  std::vector<us::default_key_t> keys(index_.size());
  index_.export_keys(keys.data(), 0, keys.size());
  std::erase_if(keys, [this](us::default_key_t key) { return parked_.contains(key); });
  return {keys.begin(), keys.end()};
}

}  // namespace storage::index::hnsw
