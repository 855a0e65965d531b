#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/model/string_map.h"

namespace storage::graph {

// Names one edge: its source, its target and its relation. Two keys are equal when all three
// fields are; the relation compares byte for byte. A plain value.
struct EdgeKey {
  std::uint64_t source = 0;
  std::uint64_t target = 0;
  std::string relation;

  friend bool operator==(const EdgeKey&, const EdgeKey&) = default;
};

// Hashes all three fields of a key.
struct EdgeKeyHash {
  std::size_t operator()(const EdgeKey& key) const noexcept {
    std::size_t h = std::hash<std::uint64_t>{}(key.source);
    h = h * 0x9E3779B97F4A7C15ull + std::hash<std::uint64_t>{}(key.target);
    h = h * 0x9E3779B97F4A7C15ull + std::hash<std::string_view>{}(key.relation);
    return h;
  }
};

// The properties of edges by key.
using EdgePropertyMap = std::unordered_map<EdgeKey, core::model::StringMap, EdgeKeyHash>;

}  // namespace storage::graph
