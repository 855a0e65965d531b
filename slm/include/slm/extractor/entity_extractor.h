#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/opaque_error.h"

namespace slm::extractor {

// One entity found in a text. Fields are in declaration order. A plain value.
struct ExtractedEntity {
  std::string text;        // the entity's name in the graph
  std::string kind;        // its category, such as "TechnicalTopic"
  float confidence = 0.0f;  // the extractor's confidence in it

  friend bool operator==(const ExtractedEntity&, const ExtractedEntity&) = default;
};

// An extraction model: text in, entities out. Implementations are shared between the model
// registry and every resolved model, so `extract` must be safe to call concurrently from any
// thread.
class EntityExtractor {
 public:
  virtual ~EntityExtractor() = default;

  // Returns the entities of `text` in the extractor's own order, or an error that the caller only
  // displays or passes on. `text` is borrowed for the call.
  [[nodiscard]] virtual std::expected<std::vector<ExtractedEntity>, core::error::OpaqueError> extract(
      std::string_view text) const = 0;
};

}  // namespace slm::extractor
