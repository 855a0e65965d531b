/*
 * Holds a set of node ids split by retention. Ids without a limit sit in a plain set. Ids with a
 * limit sit in an ordered set of (limit, id) pairs, which is created only when first needed.
 * Putting the limit first places the earliest-expiring ids at the front, so the expiry check, the
 * expired count and the live listing each start from one boundary search instead of a scan.
 */
#include "storage/graph/retention_ids.h"

#include <limits>
#include <memory>
#include <utility>

#include "storage/graph/retention_limit.h"

namespace storage::graph {

namespace {

constexpr std::uint64_t kMaxId = std::numeric_limits<std::uint64_t>::max();

}  // namespace

// Copies the limited set deeply, so the two objects never share it.
RetentionIds::RetentionIds(const RetentionIds& other)
    : lasting_(other.lasting_), limited_(other.limited_ ? std::make_unique<Limited>(*other.limited_) : nullptr) {}

RetentionIds::RetentionIds(RetentionIds&& other) noexcept
    : lasting_(std::exchange(other.lasting_, core::model::NodeIdSet())), limited_(std::move(other.limited_)) {}

// Swapping leaves the moved-from object holding this one's old contents.
RetentionIds& RetentionIds::operator=(RetentionIds&& other) noexcept {
  std::swap(lasting_, other.lasting_);
  limited_.swap(other.limited_);
  return *this;
}

// Copying into a temporary and then move-assigning leaves *this unchanged if the copy throws.
RetentionIds& RetentionIds::operator=(const RetentionIds& other) {
  if (this != &other) *this = RetentionIds(other);
  return *this;
}

void RetentionIds::insert(std::uint64_t id, std::optional<std::uint64_t> limit) {
  if (limit) {
    if (!limited_) limited_ = std::make_unique<Limited>();
    limited_->insert({*limit, id});
  } else {
    lasting_.insert(id);
  }
}

// The limit must be the one the id was inserted with; under any other limit the pair is not found
// and nothing is removed.
void RetentionIds::erase(std::uint64_t id, std::optional<std::uint64_t> limit) {
  if (!limit) {
    lasting_.erase(id);
  } else if (limited_) {
    limited_->erase({*limit, id});
  }
}

bool RetentionIds::any_expired(std::uint64_t now) const {
  return limited_ && !limited_->empty() && expired_at(limited_->begin()->first, now);
}

// Example: entries (3,7), (5,2), (9,4) at now 5. upper_bound((5, max)) lands on (9,4), whose order
// is 2, so two have expired.
std::size_t RetentionIds::expired_count(std::uint64_t now) const {
  // The entries up to (now, largest id) are those whose limit is at or below `now`.
  if (!limited_) return 0;
  const auto above = limited_->upper_bound({now, kMaxId});
  return above == limited_->end() ? limited_->size() : limited_->order_of_key(*above);
}

std::size_t RetentionIds::live_count(std::optional<std::uint64_t> now) const {
  return now ? size() - expired_count(*now) : size();
}

// Lists ids without a limit first, in their set's order, then limited ids by ascending limit and
// id. With `now` unset, every limited id is listed.
std::vector<std::uint64_t> RetentionIds::live_ids(std::optional<std::uint64_t> now) const {
  std::vector<std::uint64_t> ids;
  ids.reserve(live_count(now));
  ids.insert(ids.end(), lasting_.begin(), lasting_.end());
  if (!limited_) return ids;
  for (auto it = now ? limited_->upper_bound({*now, kMaxId}) : limited_->begin(); it != limited_->end(); ++it) {
    ids.push_back(it->second);
  }
  return ids;
}

std::size_t RetentionIds::memory_bytes() const noexcept {
  // A tree node holds its entry, three links, its colour and its count.
  constexpr std::size_t kTreeNodeBytes = sizeof(Limited::value_type) + 3 * sizeof(void*) + 2 * sizeof(std::size_t);
  return lasting_.memory_bytes() + (limited_ ? limited_->size() * kTreeNodeBytes : 0);
}

}  // namespace storage::graph
