#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace jobs::durable {

// A set of 64-bit node ids in one open-addressed table (linear probing, never more than three
// quarters full): 11 to 22 bytes an id, where a node-based set takes some 40. The queue keeps one
// id for every job its log has ever held, so the size follows the log, not the pending jobs.
//
// Plain value: not thread-safe; its owner guards it.
class NodeIdSet {
 public:
  // Adds `id`; no change when it is present.
  void insert(std::uint64_t id);
  [[nodiscard]] bool contains(std::uint64_t id) const noexcept;
  [[nodiscard]] std::size_t size() const noexcept { return size_; }

 private:
  // The slot of `id`, or of the free slot where it would go. The table is not empty.
  [[nodiscard]] std::size_t find_slot(std::uint64_t id) const noexcept;
  // Doubles the table (or makes the first one) and places every id again.
  void grow();

  // Free slots hold 0, so the id 0 is kept aside.
  std::vector<std::uint64_t> slots_;
  bool has_zero_ = false;
  std::size_t size_ = 0;
};

}  // namespace jobs::durable
