#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

namespace core::model {

// A set of 64-bit node ids in one open-addressed table (linear probing, never more than three
// quarters full): 11 to 22 bytes an id, where a node-based set takes some 40, and a copy is one
// block copied. The job queue keeps one id for every job its log has ever held; the graph keeps the
// ids of each tenant's nodes.
//
// Iteration order is unspecified. Plain value: not thread-safe; its owner guards it.
class NodeIdSet {
 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::uint64_t;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::uint64_t*;
    using reference = std::uint64_t;

    const_iterator() = default;
    std::uint64_t operator*() const noexcept { return pos_ < set_->slots_.size() ? set_->slots_[pos_] : 0; }
    const_iterator& operator++() noexcept {
      pos_ = set_->next_taken(pos_ + 1);
      return *this;
    }
    const_iterator operator++(int) noexcept {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const const_iterator& other) const noexcept { return pos_ == other.pos_; }

   private:
    friend class NodeIdSet;
    const_iterator(const NodeIdSet* set, std::size_t pos) noexcept : set_(set), pos_(pos) {}
    const NodeIdSet* set_ = nullptr;
    // A slot of the table, or slots_.size() for the id 0, or slots_.size() + 1 past the end.
    std::size_t pos_ = 0;
  };

  // Adds `id`; no change when it is present.
  void insert(std::uint64_t id);
  // Removes `id`; no change when it is absent. The table keeps its size.
  void erase(std::uint64_t id) noexcept;
  [[nodiscard]] bool contains(std::uint64_t id) const noexcept;
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  // Bytes of the table.
  [[nodiscard]] std::size_t memory_bytes() const noexcept { return slots_.capacity() * sizeof(std::uint64_t); }

  const_iterator begin() const noexcept { return {this, next_taken(0)}; }
  const_iterator end() const noexcept { return {this, slots_.size() + 1}; }

 private:
  // The slot of `id`, or of the free slot where it would go. The table is not empty.
  [[nodiscard]] std::size_t find_slot(std::uint64_t id) const noexcept;
  // The first position at or after `pos` that holds an id, as const_iterator counts positions.
  [[nodiscard]] std::size_t next_taken(std::size_t pos) const noexcept;
  // Doubles the table (or makes the first one) and places every id again.
  void grow();

  // Free slots hold 0, so the id 0 is kept aside.
  std::vector<std::uint64_t> slots_;
  bool has_zero_ = false;
  std::size_t size_ = 0;
};

}  // namespace core::model
