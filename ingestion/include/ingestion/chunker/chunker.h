#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/string_map.h"

namespace ingestion::chunker {

// One piece of a document on its way to becoming a node. A plain value.
struct Chunk {
  std::string text;              // UTF-8, including any overlap prefix
  core::model::StringMap metadata;  // the document's metadata plus the chunk keys
  std::optional<std::vector<float>> embedding;  // set by the pipeline after embedding

  friend bool operator==(const Chunk&, const Chunk&) = default;
};

// Cuts a document's text into chunks. Implementations keep no state between calls and may be
// called from several threads at once.
class Chunker {
 public:
  virtual ~Chunker() = default;
  // The chunks of `text` in text order, each with a copy of `metadata` plus its own keys. `text` is
  // borrowed for the call. Cannot fail.
  virtual std::vector<Chunk> chunk(std::string_view text, core::model::StringMap metadata) const = 0;
  // How many chunks chunk() returns for `text`, found without building them, so that a caller can
  // weigh what the copies of the metadata will cost first. Cannot fail.
  virtual std::size_t count(std::string_view text) const = 0;
};

}  // namespace ingestion::chunker
