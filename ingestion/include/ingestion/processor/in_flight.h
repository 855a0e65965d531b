#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <libcuckoo/cuckoohash_map.hh>

namespace ingestion::processor {

// The keys of the ingests now running. A concurrent set: libcuckoo's table, whose buckets are
// guarded by a striped array of locks, so a test-and-insert locks only the stripes of its key.
// Thread-safe; shared (std::shared_ptr) between the processor and the guards it hands out.
class InFlightSet {
 public:
  // Inserts `key` unless it is present; in one step under the key's locks. Returns whether it was
  // inserted.
  [[nodiscard]] bool try_insert(std::string key) { return keys_.insert(std::move(key)); }
  // Removes `key`; nothing when it is absent.
  void erase(std::string_view key) { keys_.erase(key); }
  // Whether `key` is present at some moment during the call.
  bool contains(std::string_view key) const { return keys_.contains(key); }
  // The number of keys at some moment during the call.
  std::size_t size() const { return keys_.size(); }

 private:
  // Hashes `std::string` keys and `std::string_view` lookups alike, so lookups do not allocate.
  struct KeyHash {
    std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
  };
  // Only the ingests running at one moment are held, a few at a time, so the table starts small
  // (libcuckoo's default size takes some 15 MB of buckets and locks) and grows when it must.
  static constexpr std::size_t kStartingSize = 256;
  // The mapped byte carries nothing; libcuckoo has no set.
  libcuckoo::cuckoohash_map<std::string, char, KeyHash, std::equal_to<>> keys_{kStartingSize};
};

// Holds one key in an InFlightSet for as long as it lives: the running ingest of that key. Its
// destruction, on every path out of the ingest, removes the key. Move-only; one owner.
class IdempotencyGuard {
 public:
  // Inserts `key` into `set` and returns the guard holding it; nullopt when the key is already
  // present (another ingest of it is running), leaving that entry untouched.
  [[nodiscard]] static std::optional<IdempotencyGuard> acquire(std::shared_ptr<InFlightSet> set, std::string key) {
    if (!set->try_insert(key)) return std::nullopt;
    return IdempotencyGuard(std::move(set), std::move(key));
  }

  IdempotencyGuard(IdempotencyGuard&& other) noexcept = default;
  IdempotencyGuard& operator=(IdempotencyGuard&&) = delete;
  IdempotencyGuard(const IdempotencyGuard&) = delete;
  IdempotencyGuard& operator=(const IdempotencyGuard&) = delete;
  // Removes the key unless the guard was moved from.
  ~IdempotencyGuard() {
    if (set_) set_->erase(key_);
  }

  const std::string& key() const noexcept { return key_; }

 private:
  IdempotencyGuard(std::shared_ptr<InFlightSet> set, std::string key) : set_(std::move(set)), key_(std::move(key)) {}

  std::shared_ptr<InFlightSet> set_;  // null once moved from
  std::string key_;
};

}  // namespace ingestion::processor
