#include "core/model/node_id_set.h"

namespace core::model {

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

void NodeIdSet::erase(std::uint64_t id) noexcept {
  if (id == 0) {
    if (has_zero_) --size_;
    has_zero_ = false;
    return;
  }
  if (slots_.empty()) return;
  std::size_t hole = find_slot(id);
  if (slots_[hole] != id) return;
  --size_;
  // Backward shift: each later id of the same run whose home slot does not lie cyclically in
  // (hole, its slot] moves into the hole, so that every probe still reaches its id.
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = (hole + 1) & mask; slots_[i] != 0; i = (i + 1) & mask) {
    const std::size_t home = static_cast<std::size_t>(mix(slots_[i])) & mask;
    if (((i - home) & mask) >= ((i - hole) & mask)) {
      slots_[hole] = slots_[i];
      hole = i;
    }
  }
  slots_[hole] = 0;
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

std::size_t NodeIdSet::next_taken(std::size_t pos) const noexcept {
  while (pos < slots_.size() && slots_[pos] == 0) ++pos;
  if (pos == slots_.size() && !has_zero_) ++pos;
  return pos;
}

void NodeIdSet::grow() {
  std::vector<std::uint64_t> old(slots_.empty() ? kFirstSlots : 2 * slots_.size(), 0);
  old.swap(slots_);
  for (const std::uint64_t id : old) {
    if (id != 0) slots_[find_slot(id)] = id;
  }
}

}  // namespace core::model
