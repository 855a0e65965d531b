#include "index/hnsw/native_index.h"

#include <cstring>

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
    if (at != serialized.size()) return std::unexpected(std::string("bytes left after the index"));
    if (index.metric_kind() != us::metric_kind_t::cos_k || index.scalar_kind() != us::scalar_kind_t::f32_k ||
        index.multi() || index.dimensions() == 0 || index.size() == 0) {
      return std::unexpected(std::string("not an index this class saved"));
    }
    if (!index.try_change_metric(usearch_cosine_metric(index.dimensions()))) {
      return std::unexpected(std::string("failed to reserve memory"));
    }
    return NativeIndex(std::move(index));
  });
}

std::size_t NativeIndex::freed_slots() const noexcept {
  return static_cast<std::size_t>(get_slot(index_.cend())) - index_.size();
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
    auto result = index_.add(key, vector.data(), slot);
    if (!result) return std::unexpected(release_error(result.error));
    return {};
  });
}

bool NativeIndex::contains(std::uint64_t key) const noexcept {
  auto found = call_native([this, key]() -> Result<bool> { return index_.contains(key); });
  return found && *found;
}

bool NativeIndex::get(std::uint64_t key, std::span<float> out) const noexcept {
  auto read = call_native([this, key, out]() -> Result<bool> { return index_.get(key, out.data()) == 1; });
  return read && *read;
}

NativeIndex::Result<bool> NativeIndex::remove(std::uint64_t key) noexcept {
  return call_native([this, key]() -> Result<bool> {
    if (!index_.contains(key)) return false;
    auto result = index_.remove(key);
    if (!result) return std::unexpected(release_error(result.error));
    // The key table must no longer find the key: a remove that completes nothing, or leaves the
    // key findable, would leave a node searchable after it was deleted.
    if (result.completed != 1 || index_.contains(key)) {
      return std::unexpected(std::string("the library did not remove an entry it holds"));
    }
    return true;
  });
}

NativeIndex::Result<void> NativeIndex::rename(std::uint64_t from, std::uint64_t to) noexcept {
  return call_native([this, from, to]() -> Result<void> {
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
  return call_native([&]() -> Result<std::vector<Match>> { return matches(index_.search(query.data(), wanted, slot)); });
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
    return {};
  });
}

std::vector<std::uint64_t> NativeIndex::keys() const {
  std::vector<us::default_key_t> keys(index_.size());
  index_.export_keys(keys.data(), 0, keys.size());
  return {keys.begin(), keys.end()};
}

}  // namespace storage::index::hnsw
