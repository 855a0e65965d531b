#include "jobs/durable/node_id_set.h"

namespace jobs::durable {

namespace {

constexpr std::size_t kFirstSlots = 64;

// The finalizer of SplitMix64: ids that differ in any bit land far apart, whatever their pattern.
std::uint64_t mix(std::uint64_t x) noexcept {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

void NodeIdSet::insert(std::uint64_t id) {
  if (id == 0) {
    if (!has_zero_) ++size_;
    has_zero_ = true;
    return;
  }
  // Invariant: at most three quarters of the slots are taken, so every probe ends at a free slot.
  if (4 * (size_ + 1) > 3 * slots_.size()) grow();
  std::uint64_t& slot = slots_[find_slot(id)];
  if (slot == id) return;
  slot = id;
  ++size_;
}

bool NodeIdSet::contains(std::uint64_t id) const noexcept {
  if (id == 0) return has_zero_;
  if (slots_.empty()) return false;
  return slots_[find_slot(id)] == id;
}

std::size_t NodeIdSet::find_slot(std::uint64_t id) const noexcept {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = static_cast<std::size_t>(mix(id)) & mask;
  while (slots_[i] != 0 && slots_[i] != id) i = (i + 1) & mask;
  return i;
}

void NodeIdSet::grow() {
  std::vector<std::uint64_t> old(slots_.empty() ? kFirstSlots : 2 * slots_.size(), 0);
  old.swap(slots_);
  for (const std::uint64_t id : old) {
    if (id != 0) slots_[find_slot(id)] = id;
  }
}

}  // namespace jobs::durable
