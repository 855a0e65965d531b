#pragma once

// Estimates of the heap bytes the graph's containers hold, for budgets that need an order of
// magnitude rather than the allocator's exact books: each counts the allocations a container makes
// for its elements and buckets as libstdc++ lays them out, without the allocator's own headers.

#include <cstddef>
#include <string>

#include "core/model/graph_records.h"
#include "core/model/string_map.h"

namespace storage::graph::memory {

// The heap bytes of a string: none while it fits the string's own buffer.
inline std::size_t string_bytes(const std::string& s) noexcept {
  return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0;
}

// The heap bytes of a text map: its one array of entries and the texts that do not fit inline.
inline std::size_t string_map_bytes(const core::model::StringMap& map) noexcept {
  std::size_t bytes = map.size() * sizeof(core::model::StringMap::value_type);
  for (const auto& [key, value] : map) bytes += string_bytes(key) + string_bytes(value);
  return bytes;
}

// The heap bytes of a hash map's or set's element nodes (each with its link to the next) and its
// bucket array, not counting what the elements hold themselves.
template <typename HashContainer>
std::size_t hash_container_bytes(const HashContainer& container) noexcept {
  return container.size() * (sizeof(typename HashContainer::value_type) + 2 * sizeof(void*)) +
         container.bucket_count() * sizeof(void*);
}

// The heap bytes of a node's text and properties; its embedding only when `with_embedding`.
inline std::size_t node_bytes(const core::model::Node& node, bool with_embedding) noexcept {
  std::size_t bytes = string_bytes(node.text) + string_map_bytes(node.properties);
  // The floats and their count of sharers, in one allocation.
  if (with_embedding && !node.embedding.empty()) bytes += node.embedding.size() * sizeof(float) + 2 * sizeof(void*);
  return bytes;
}

}  // namespace storage::graph::memory
