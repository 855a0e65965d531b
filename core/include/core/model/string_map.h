#pragma once

#include <algorithm>
#include <bit>
#include <cassert>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <cstddef>
#include <cstdlib>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace core::model {

// Text-to-text map of node, edge and document metadata. Its iteration order is unspecified; code
// that needs an order sorts the keys itself.
//
// Offers the part of std::unordered_map<std::string, std::string>'s interface that the system
// uses, with the same meaning, plus lookups by any text (std::string_view). It differs in three
// ways: an insert or erase moves the entries after it, so it costs time linear in the size and
// invalidates every iterator and reference; value_type's key is not const (changing a key through
// an iterator breaks the map); at() of an absent key ends the program instead of throwing.
//
// Motivation: these maps hold a few dozen entries at most and are copied and rebuilt with every
// graph record. One sorted array costs one allocation, where a hash table costs one per entry,
// and a binary search over it is as fast as hashing the key. A map built from many entries should
// be built with the range constructor, which sorts once.
//
// A plain value; not thread-safe for concurrent writes.
class StringMap {
 public:
  using key_type = std::string;
  using mapped_type = std::string;
  using value_type = std::pair<std::string, std::string>;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = value_type&;
  using const_reference = const value_type&;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  StringMap() = default;
  // Of two entries with the same key, the first one given is kept.
  StringMap(std::initializer_list<value_type> entries) : StringMap(entries.begin(), entries.end()) {}
  template <std::input_iterator It>
  StringMap(It first, It last) : entries_(first, last) {
    sort_and_drop_duplicates();
  }
  // Takes `entries` in any order; of two with the same key, the first one is kept.
  explicit StringMap(std::vector<value_type> entries) : entries_(std::move(entries)) {
    sort_and_drop_duplicates();
  }
  // Takes `entries` as they are. They must be in key order (see key_compare) without a repeated
  // key; a reader that builds its map in that order skips the sort.
  struct SortedUnique {};
  static constexpr SortedUnique kSortedUnique{};
  StringMap(SortedUnique, std::vector<value_type> entries) noexcept : entries_(std::move(entries)) {
    assert(std::is_sorted(entries_.begin(), entries_.end(), [](const value_type& a, const value_type& b) {
      return key_compare(a.first, b.first) <= 0;
    }) && std::adjacent_find(entries_.begin(), entries_.end(), [](const value_type& a, const value_type& b) {
      return a.first == b.first;
    }) == entries_.end());
  }

  // The order of keys in the map, which is std::string's: bytes compared as unsigned values, a
  // prefix before the longer text. Negative, zero or positive as `a` is before, equal to or after
  // `b`. Compares eight bytes at a time without calling memcmp, as keys are short.
  static int key_compare(std::string_view a, std::string_view b) noexcept {
    const std::size_t n = std::min(a.size(), b.size());
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t x;
      std::uint64_t y;
      std::memcpy(&x, a.data() + i, 8);
      std::memcpy(&y, b.data() + i, 8);
      if (x != y) {
        if constexpr (std::endian::native == std::endian::little) {
          x = std::byteswap(x);
          y = std::byteswap(y);
        }
        return x < y ? -1 : 1;
      }
    }
    for (; i < n; ++i) {
      const auto x = static_cast<unsigned char>(a[i]);
      const auto y = static_cast<unsigned char>(b[i]);
      if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
  }
  StringMap& operator=(std::initializer_list<value_type> entries) {
    return *this = StringMap(entries);
  }

  iterator begin() noexcept { return entries_.begin(); }
  iterator end() noexcept { return entries_.end(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }
  const_iterator cbegin() const noexcept { return entries_.begin(); }
  const_iterator cend() const noexcept { return entries_.end(); }

  bool empty() const noexcept { return entries_.empty(); }
  size_type size() const noexcept { return entries_.size(); }
  size_type max_size() const noexcept { return entries_.max_size(); }
  void clear() noexcept { entries_.clear(); }
  // Makes room for `n` entries in all.
  void reserve(size_type n) { entries_.reserve(n); }
  void swap(StringMap& other) noexcept { entries_.swap(other.entries_); }
  friend void swap(StringMap& a, StringMap& b) noexcept { a.swap(b); }

  iterator find(std::string_view key) noexcept { return find_in(entries_, key); }
  const_iterator find(std::string_view key) const noexcept { return find_in(entries_, key); }
  bool contains(std::string_view key) const noexcept { return find(key) != end(); }
  size_type count(std::string_view key) const noexcept { return contains(key) ? 1 : 0; }

  // The value of `key`, which must be present: an absent key is a fault in the caller and ends
  // the program.
  mapped_type& at(std::string_view key) noexcept { return at_in(entries_, key); }
  const mapped_type& at(std::string_view key) const noexcept { return at_in(entries_, key); }

  // The value of `key`, inserted empty when absent.
  mapped_type& operator[](const key_type& key) { return try_emplace(key).first->second; }
  mapped_type& operator[](key_type&& key) { return try_emplace(std::move(key)).first->second; }

  // Insert when the key is absent; return the entry with that key and whether it is new.
  std::pair<iterator, bool> insert(const value_type& entry) { return try_emplace(entry.first, entry.second); }
  std::pair<iterator, bool> insert(value_type&& entry) {
    return try_emplace(std::move(entry.first), std::move(entry.second));
  }
  template <typename P>
    requires std::constructible_from<value_type, P&&>
  std::pair<iterator, bool> insert(P&& entry) {
    return insert(value_type(std::forward<P>(entry)));
  }
  // `hint` is where the entry would go; an entry that belongs there is placed without a search.
  iterator insert(const_iterator hint, const value_type& entry) { return insert(hint, value_type(entry)); }
  iterator insert(const_iterator hint, value_type&& entry) {
    const auto at = static_cast<size_type>(hint - entries_.cbegin());
    if (fits_at(at, entry.first)) return entries_.insert(entries_.begin() + static_cast<difference_type>(at), std::move(entry));
    return insert(std::move(entry)).first;
  }
  template <std::input_iterator It>
  void insert(It first, It last) {
    for (; first != last; ++first) insert(*first);
  }
  void insert(std::initializer_list<value_type> entries) { insert(entries.begin(), entries.end()); }

  template <typename... Args>
  std::pair<iterator, bool> emplace(Args&&... args) {
    return insert(value_type(std::forward<Args>(args)...));
  }
  template <typename... Args>
  iterator emplace_hint(const_iterator hint, Args&&... args) {
    return insert(hint, value_type(std::forward<Args>(args)...));
  }

  // Insert a value built from `args` when the key is absent; nothing is built otherwise.
  template <typename... Args>
  std::pair<iterator, bool> try_emplace(const key_type& key, Args&&... args) {
    const auto it = lower_bound(key);
    if (it != entries_.end() && it->first == key) return {it, false};
    return {entries_.emplace(it, std::piecewise_construct, std::forward_as_tuple(key),
                             std::forward_as_tuple(std::forward<Args>(args)...)),
            true};
  }
  template <typename... Args>
  std::pair<iterator, bool> try_emplace(key_type&& key, Args&&... args) {
    const auto it = lower_bound(key);
    if (it != entries_.end() && it->first == key) return {it, false};
    return {entries_.emplace(it, std::piecewise_construct, std::forward_as_tuple(std::move(key)),
                             std::forward_as_tuple(std::forward<Args>(args)...)),
            true};
  }
  template <typename... Args>
  iterator try_emplace(const_iterator, const key_type& key, Args&&... args) {
    return try_emplace(key, std::forward<Args>(args)...).first;
  }
  template <typename... Args>
  iterator try_emplace(const_iterator, key_type&& key, Args&&... args) {
    return try_emplace(std::move(key), std::forward<Args>(args)...).first;
  }

  // Set the value of `key`, inserting it when absent; true when inserted.
  template <typename M>
  std::pair<iterator, bool> insert_or_assign(const key_type& key, M&& value) {
    auto [it, inserted] = try_emplace(key, std::forward<M>(value));
    if (!inserted) it->second = std::forward<M>(value);
    return {it, inserted};
  }
  template <typename M>
  std::pair<iterator, bool> insert_or_assign(key_type&& key, M&& value) {
    auto [it, inserted] = try_emplace(std::move(key), std::forward<M>(value));
    if (!inserted) it->second = std::forward<M>(value);
    return {it, inserted};
  }

  // Remove entries; return the position after the last removed.
  iterator erase(const_iterator position) { return entries_.erase(position); }
  iterator erase(iterator position) { return entries_.erase(position); }
  iterator erase(const_iterator first, const_iterator last) { return entries_.erase(first, last); }
  // Remove `key` if present; return how many entries were removed (0 or 1).
  size_type erase(std::string_view key) {
    const auto it = find(key);
    if (it == entries_.end()) return 0;
    entries_.erase(it);
    return 1;
  }
  // Remove every entry for which `pred` holds; return how many were removed.
  template <typename Pred>
  friend size_type erase_if(StringMap& map, Pred pred) {
    return std::erase_if(map.entries_, pred);
  }

  // Same entries, whatever the order they were inserted in.
  friend bool operator==(const StringMap&, const StringMap&) = default;

 private:
  static bool key_less(const value_type& entry, std::string_view key) noexcept {
    return key_compare(entry.first, key) < 0;
  }
  template <typename Entries>
  static auto lower_bound_in(Entries& entries, std::string_view key) noexcept -> decltype(entries.begin()) {
    return std::lower_bound(entries.begin(), entries.end(), key, key_less);
  }
  template <typename Entries>
  static auto find_in(Entries& entries, std::string_view key) noexcept -> decltype(entries.begin()) {
    const auto it = lower_bound_in(entries, key);
    return it != entries.end() && it->first == key ? it : entries.end();
  }
  template <typename Entries>
  static auto at_in(Entries& entries, std::string_view key) noexcept -> decltype((entries.begin()->second)) {
    const auto it = find_in(entries, key);
    if (it == entries.end()) std::abort();
    return it->second;
  }
  iterator lower_bound(std::string_view key) noexcept { return lower_bound_in(entries_, key); }
  // Whether `key` may be placed at index `at` and keep the keys strictly ascending.
  bool fits_at(size_type at, std::string_view key) const noexcept {
    return at <= entries_.size() && (at == 0 || key_compare(entries_[at - 1].first, key) < 0) &&
           (at == entries_.size() || key_compare(key, entries_[at].first) < 0);
  }
  // Stable, so that of two entries with one key the first stays; sorted input costs one pass.
  void sort_and_drop_duplicates() {
    const auto by_key = [](const value_type& a, const value_type& b) { return key_compare(a.first, b.first) < 0; };
    if (!std::is_sorted(entries_.begin(), entries_.end(), by_key)) {
      std::stable_sort(entries_.begin(), entries_.end(), by_key);
    }
    const auto last = std::unique(entries_.begin(), entries_.end(),
                                  [](const value_type& a, const value_type& b) { return a.first == b.first; });
    entries_.erase(last, entries_.end());
  }

  // Invariant: keys strictly ascending.
  std::vector<value_type> entries_;
};

}  // namespace core::model
