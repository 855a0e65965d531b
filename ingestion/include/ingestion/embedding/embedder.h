#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace ingestion::embedding {

// Turns a chunk's text into a vector. Implementations keep no state between calls and may be
// called from several threads at once.
class Embedder {
 public:
  virtual ~Embedder() = default;
  // The vector of `text` under `model_id`; both are borrowed for the call. Cannot fail.
  virtual std::vector<float> embed(std::string_view text, std::string_view model_id) const = 0;
};

}  // namespace ingestion::embedding
