#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

namespace core::model {

// A node's embedding: a fixed sequence of floats that never changes once made, shared by every
// copy of the node. Reads like a const std::vector<float> (size, empty, data, iteration, indexing,
// a span of it); it is replaced whole, never changed in place.
//
// Motivation: a graph's nodes are copied into read views, query results and caches, and the
// embedding is most of a node's bytes (768 floats against a few hundred bytes of text); sharing it
// makes those copies cost what the rest of the node costs.
//
// A plain value. Copies share the floats, which nobody writes, so copies may be read and
// destroyed on any threads at once.
class Embedding {
 public:
  using value_type = float;
  using size_type = std::size_t;
  using const_iterator = const float*;
  using iterator = const_iterator;

  Embedding() = default;
  // Copies the floats into one allocation with the count of their sharers.
  Embedding(std::span<const float> values);  // NOLINT(google-explicit-constructor): floats are an embedding
  Embedding(const std::vector<float>& values) : Embedding(std::span<const float>(values)) {}  // NOLINT
  Embedding(std::initializer_list<float> values) : Embedding(std::span<const float>(values.begin(), values.size())) {}
  // Takes `size` floats that nobody changes any more, as made by `allocate` and filled.
  Embedding(std::shared_ptr<const float[]> values, std::size_t size) noexcept
      : values_(size == 0 ? nullptr : std::move(values)), size_(size) {}

  // Room for `size` floats, to be filled before an Embedding takes them.
  static std::shared_ptr<float[]> allocate(std::size_t size);

  std::size_t size() const noexcept { return size_; }
  // Whether no other Embedding shares these floats, as counted at the call.
  bool held_alone() const noexcept { return values_.use_count() <= 1; }
  bool empty() const noexcept { return size_ == 0; }
  const float* data() const noexcept { return values_.get(); }
  const float* begin() const noexcept { return data(); }
  const float* end() const noexcept { return data() + size_; }
  float operator[](std::size_t i) const noexcept { return values_[i]; }
  operator std::span<const float>() const noexcept { return {data(), size_}; }

  // Element by element, as std::vector<float> compares (so a NaN makes two embeddings differ).
  friend bool operator==(const Embedding& a, const Embedding& b) noexcept;

 private:
  std::shared_ptr<const float[]> values_;
  std::size_t size_ = 0;
};

}  // namespace core::model
