#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/model/embedding.h"
#include "core/model/string_map.h"

namespace core::model {

// One graph node. Fields are in archive order. A plain value: copied, owned by its holder.
struct Node {
  std::uint64_t id = 0;            // unique within one graph
  Embedding embedding;             // may be empty
  std::string text;                // a chunk's text or an entity's name
  StringMap properties;

  friend bool operator==(const Node&, const Node&) = default;
};

// One directed, weighted edge. Fields are in archive order. A plain value.
struct Edge {
  std::uint64_t source = 0;
  std::uint64_t target = 0;
  std::string relation;  // for example "mentions"
  float weight = 0.0f;
  StringMap properties;

  friend bool operator==(const Edge&, const Edge&) = default;
};

}  // namespace core::model
