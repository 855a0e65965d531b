#include "index/hnsw/native_index.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "index/hnsw/shared_vectors.h"
#include "storage/archive/archive_format.h"
#include "storage/index/hnsw/usearch_metric.h"

namespace storage::index::hnsw {

namespace {

namespace us = unum::usearch;

// Takes a failed result's error text, or an empty one when memory for it has run out too. A
// usearch error object throws from its destructor unless its message was released first.
std::string release_error(us::error_t& error) noexcept {
  const char* text = error.release();
  return thrown_error(text != nullptr ? text : "unknown error").error();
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

// The key table follows usearch's form: the number of entries held, then (entry number, key) of
// each, ascending by entry number, every number a little-endian u64.
constexpr std::size_t kWordBytes = sizeof(std::uint64_t);
// A loaded index's entry numbers stay below this many per entry in its graph (plus a margin for
// failed adds): numbers are handed out one per add and the graph keeps every entry added.
constexpr std::size_t kEntryNumbersPerEntry = 2;
constexpr std::size_t kEntryNumberMargin = 1024;

using KeyTable = std::vector<std::pair<std::uint64_t, std::uint64_t>>;  // (entry number, key)

std::vector<std::byte> encode_key_table(const KeyTable& table) {
  std::vector<std::byte> out((2 * table.size() + 1) * kWordBytes);
  archive::store<std::uint64_t>(out, 0, table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    archive::store<std::uint64_t>(out, (2 * i + 1) * kWordBytes, table[i].first);
    archive::store<std::uint64_t>(out, (2 * i + 2) * kWordBytes, table[i].second);
  }
  return out;
}

// The key table of the bytes after usearch's form, checked against the index it follows.
NativeIndex::Result<KeyTable> decode_key_table(std::span<const std::byte> bytes, const us::index_dense_t& index) {
  const auto damaged = [] { return std::unexpected(std::string("the key table after the index is damaged")); };
  if (bytes.size() < kWordBytes) return damaged();
  const std::uint64_t count = archive::load<std::uint64_t>(bytes, 0);
  if (count == 0 || count > index.size() || bytes.size() != (2 * count + 1) * kWordBytes) return damaged();
  KeyTable table(count);
  std::unordered_set<std::uint64_t> keys;
  keys.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto entry = archive::load<std::uint64_t>(bytes, (2 * i + 1) * kWordBytes);
    const auto key = archive::load<std::uint64_t>(bytes, (2 * i + 2) * kWordBytes);
    if ((i > 0 && entry <= table[i - 1].first) || !index.contains(entry) || key == NativeIndex::kReservedKey ||
        !keys.insert(key).second) {
      return damaged();
    }
    table[i] = {entry, key};
  }
  return table;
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
      // The library asks for a node or a vector in memory it failed to allocate as for one of no
      // bytes (or at a null address): the load fails rather than keep a node it never read.
      if (data == nullptr || size == 0) return false;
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
      return std::unexpected(std::string("the index holds slots the library freed"));
    }
    auto table = decode_key_table(serialized.subspan(at), index);
    if (!table) return std::unexpected(std::move(table.error()));
    std::vector<us::default_key_t> entries(index.size());
    index.export_keys(entries.data(), 0, entries.size());
    const std::uint64_t last = entries.empty() ? 0 : *std::ranges::max_element(entries);
    if (last >= kEntryNumbersPerEntry * index.size() + kEntryNumberMargin) {
      return std::unexpected(std::string("not an index this class saved"));
    }
    if (!index.try_change_metric(usearch_cosine_metric(index.dimensions()))) {
      return std::unexpected(std::string("failed to reserve memory"));
    }
    NativeIndex loaded(std::move(index));
    loaded.key_of_.assign(last + 1, kTombstone);
    loaded.entry_of_.reserve(table->size());
    for (const auto& [entry, key] : *table) {
      loaded.key_of_[entry] = key;
      loaded.entry_of_.emplace(key, entry);
    }
    std::vector<float> vector(loaded.dimensions());
    for (const us::default_key_t entry : entries) {
      if (loaded.key_of_[entry] != kTombstone || loaded.index_.get(entry, vector.data()) != 1) continue;
      loaded.tombstone_of_hash_.emplace(SharedVectors::content_hash(vector), entry);
    }
    loaded.removed_ = loaded.tombstones();
    return loaded;
  });
}

NativeIndex::Result<void> NativeIndex::reserve(std::size_t wanted, std::size_t thread_slots) {
  return call_native([this, wanted, thread_slots]() -> Result<void> {
    if (!index_.try_reserve(us::index_limits_t(wanted, thread_slots))) {
      return std::unexpected(std::string("failed to reserve memory"));
    }
    key_of_.reserve(wanted);
    return {};
  });
}

NativeIndex::Result<void> NativeIndex::add(std::uint64_t key, std::span<const float> vector, std::size_t slot) noexcept {
  return call_native([this, key, vector, slot]() -> Result<void> {
    {
      std::lock_guard lock(*table_mu_);
      if (entry_of_.contains(key)) return std::unexpected(std::string("the key is held already"));
      if (const auto tombstone = find_tombstone(vector); tombstone != tombstone_of_hash_.end()) {
        take_back(key, tombstone);
        return {};
      }
    }
    auto entry = add_entry(vector, slot);
    if (!entry) return std::unexpected(std::move(entry.error()));
    std::lock_guard lock(*table_mu_);
    hold(key, *entry);
    return {};
  });
}

NativeIndex::Result<void> NativeIndex::readd(std::uint64_t key) noexcept {
  return call_native([this, key]() -> Result<void> {
    const auto it = entry_of_.find(key);
    std::vector<float> vector(index_.dimensions());
    if (it == entry_of_.end() || index_.get(it->second, vector.data()) != 1) {
      return std::unexpected(std::string("the key is not held"));
    }
    const std::uint64_t entry = it->second;
    // Room for the entry number that add_anew may hand out, so that nothing after the remove throws.
    key_of_.reserve(key_of_.size() + 1);
    // usearch adds into the slot its last remove freed, searching for the slot's neighbours anew
    // and linking them back, while every link that led to the slot stays: the vector keeps the
    // ways in it had and gains new ones. A new entry would leave those links at a tombstone, and
    // every list holding the tombstone would refuse the new entry as a copy of it.
    if (auto freed = index_.remove(entry); !freed) return std::unexpected(release_error(freed.error));
    auto added = index_.add(entry, vector.data(), 0);
    if (added) return {};
    // usearch takes the freed slot off its list before anything in an add on a named thread slot
    // can fail, and leaves it marked free: on no list, out of the key table and out of every
    // search, but a free slot to the next load, which would refuse the index. Its links and its
    // vector are as they were, so it is made the entry's own again, a tombstone from here on.
    mark_taken_slot(entry);
    return add_anew(it, vector, std::unexpected(release_error(added.error)));
  });
}

void NativeIndex::mark_taken_slot(std::uint64_t entry) noexcept {
  // usearch offers no call that names a slot: the slot is found by its key, and the key is written
  // where usearch's own reference to it points.
  for (auto member = index_.cbegin(); member != index_.cend(); ++member) {
    const auto ref = *member;
    if (static_cast<us::default_key_t>(ref.key) != index_.free_key()) continue;
    us::misaligned_store<us::default_key_t>(ref.key.ptr(), entry);
    return;
  }
}

NativeIndex::Result<void> NativeIndex::add_anew(std::unordered_map<std::uint64_t, std::uint64_t>::iterator held,
                                                std::span<const float> vector,
                                                std::unexpected<std::string> error) noexcept {
  key_of_[held->second] = kTombstone;
  const bool room = index_.capacity() > index_.size() ||
                    index_.try_reserve(us::index_limits_t(index_.size() + 1, index_.limits().threads()));
  auto entry = room ? add_entry(vector, 0) : Result<std::uint64_t>(std::move(error));
  if (!entry) {
    entry_of_.erase(held);
    return std::unexpected(std::move(entry.error()));
  }
  key_of_[*entry] = held->first;
  held->second = *entry;
  return {};
}

NativeIndex::Result<std::uint64_t> NativeIndex::add_entry(std::span<const float> vector, std::size_t slot) {
  std::uint64_t entry = 0;
  {
    std::lock_guard lock(*table_mu_);
    entry = key_of_.size();
    key_of_.push_back(kTombstone);
  }
  auto result = index_.add(entry, vector.data(), slot);
  if (!result) return std::unexpected(release_error(result.error));
  return entry;
}

void NativeIndex::hold(std::uint64_t key, std::uint64_t entry) {
  entry_of_.emplace(key, entry);  // may throw, before anything changed
  key_of_[entry] = key;
}

void NativeIndex::bury(std::uint64_t entry) {
  std::vector<float> vector(index_.dimensions());
  const std::uint64_t key = key_of_[entry];
  if (index_.get(entry, vector.data()) == 1) tombstone_of_hash_.emplace(SharedVectors::content_hash(vector), entry);
  entry_of_.erase(key);
  key_of_[entry] = kTombstone;
}

void NativeIndex::take_back(std::uint64_t key, TombstoneHashes::const_iterator it) {
  const std::uint64_t entry = it->second;
  hold(key, entry);
  tombstone_of_hash_.erase(it);
  --removed_;
}

NativeIndex::TombstoneHashes::const_iterator NativeIndex::find_tombstone(std::span<const float> vector) const {
  // Most indexes hold no tombstone: their adds hash nothing.
  if (tombstone_of_hash_.empty()) return tombstone_of_hash_.end();
  const auto [first, last] = tombstone_of_hash_.equal_range(SharedVectors::content_hash(vector));
  std::vector<float> held(index_.dimensions());
  for (auto it = first; it != last; ++it) {
    if (index_.get(it->second, held.data()) == 1 &&
        std::memcmp(held.data(), vector.data(), vector.size_bytes()) == 0) {
      return it;
    }
  }
  return tombstone_of_hash_.end();
}

bool NativeIndex::get(std::uint64_t key, std::span<float> out) const noexcept {
  auto read = call_native([this, key, out]() -> Result<bool> {
    const auto it = entry_of_.find(key);
    return it != entry_of_.end() && index_.get(it->second, out.data()) == 1;
  });
  return read && *read;
}

NativeIndex::Result<bool> NativeIndex::remove(std::uint64_t key) noexcept {
  return call_native([this, key]() -> Result<bool> {
    const auto it = entry_of_.find(key);
    if (it == entry_of_.end()) return false;
    bury(it->second);
    ++removed_;
    return true;
  });
}

NativeIndex::Result<void> NativeIndex::rename(std::uint64_t from, std::uint64_t to) noexcept {
  return call_native([this, from, to]() -> Result<void> {
    const auto it = entry_of_.find(from);
    if (it == entry_of_.end() || entry_of_.contains(to)) {
      return std::unexpected(std::string("the entry cannot move to its new key"));
    }
    const std::uint64_t entry = it->second;
    entry_of_.emplace(to, entry);  // may throw, before anything changed
    entry_of_.erase(from);
    key_of_[entry] = to;
    return {};
  });
}

NativeIndex::Result<std::vector<NativeIndex::Match>> NativeIndex::search(std::span<const float> query,
                                                                          std::size_t wanted,
                                                                          std::size_t slot) const noexcept {
  return call_native([&]() -> Result<std::vector<Match>> {
    if (tombstones() == 0) return matches(index_.search(query.data(), wanted, slot));
    // A plain search for twice as many, its beam no wider for the few a query asks for, finds
    // enough held entries among them but where tombstones crowd the query's neighbourhood: its
    // tombstones narrow the beam as held entries do, where a filtered search walks on until it has
    // found as many held ones. That neighbourhood, and an answer that holds every entry the search
    // reached, are searched with the filter.
    const std::size_t asked = std::min(index_.size(), 2 * wanted);
    auto plain = matches(index_.search(query.data(), asked, slot));
    if (!plain) return plain;
    std::erase_if(*plain, [](const Match& match) { return match.first == kTombstone; });
    if (plain->size() >= wanted) {
      plain->resize(wanted);
      return plain;
    }
    const auto held = [this](us::default_key_t entry) noexcept { return key_of(entry) != kTombstone; };
    return matches(index_.filtered_search(query.data(), wanted, held, slot));
  });
}

NativeIndex::Result<std::vector<NativeIndex::Match>> NativeIndex::matches(
    us::index_dense_t::search_result_t result) const {
  if (!result) return std::unexpected(release_error(result.error));
  std::vector<Match> out;
  out.reserve(result.size());
  for (std::size_t i = 0; i < result.size(); ++i) {
    const auto match = result[i];
    out.emplace_back(key_of(match.member.key), match.distance);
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
    KeyTable table;
    table.reserve(entry_of_.size());
    for (const auto& [key, entry] : entry_of_) table.emplace_back(entry, key);
    std::ranges::sort(table);
    if (!output(encode_key_table(table))) return std::unexpected(std::string("the output refused the key table"));
    return {};
  });
}

std::vector<std::uint64_t> NativeIndex::keys() const {
  std::vector<std::uint64_t> keys;
  keys.reserve(entry_of_.size());
  for (const auto& [key, entry] : entry_of_) keys.push_back(key);
  return keys;
}

std::size_t NativeIndex::memory_usage() const noexcept {
  // Per entry of a map: its node (the pair and a link) and about one bucket. Counted by size, so
  // that two indexes holding the same entries count the same whatever their histories.
  constexpr std::size_t kMapEntryBytes = sizeof(std::pair<const std::uint64_t, std::uint64_t>) + 2 * sizeof(void*);
  return index_.memory_usage() + key_of_.size() * sizeof(std::uint64_t) +
         (entry_of_.size() + tombstone_of_hash_.size()) * kMapEntryBytes;
}

}  // namespace storage::index::hnsw
