#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "ingestion/embedding/embedder.h"

namespace ingestion::embedding {

// The deterministic hash embedding (one SHA-256 of model id and text) at a fixed length, so that
// chunk vectors and query vectors made under the same model id are comparable.
class HashEmbedder final : public Embedder {
 public:
  // Vector length; 0 gives one value. Default: 768.
  explicit HashEmbedder(std::size_t dimensions = 768) : dimensions_(dimensions) {}

  std::vector<float> embed(std::string_view text, std::string_view model_id) const override;

 private:
  std::size_t dimensions_;
};

}  // namespace ingestion::embedding
