#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "slm/extractor/entity_extractor.h"
#include "slm/registry/model_registry.h"

namespace slm::lightweight {

// Keyword spotter registered as "divudov-uver" "1.0.0", the default extraction model. For each row
// of its table, in table order, yields {keyword, kind, confidence} when the keyword occurs anywhere
// in the fully lower-cased text (a plain substring: "rust" is found in "trusted"):
//   "acquired", "merged", "invested", "partnership"  RelationSignal  0.86
//   "company", "organization", "startup"             EntityHint      0.82
//   "rust"                                           TechnicalTopic  0.8
// Stateless; any number of calls may run at once. Never fails.
class TriplexLiteExtractor final : public extractor::EntityExtractor {
 public:
  [[nodiscard]] std::expected<std::vector<extractor::ExtractedEntity>, core::error::OpaqueError> extract(
      std::string_view text) const override;
};

// Keyword spotter registered as "glm-4-flash-lite" "1.0.0", working as TriplexLiteExtractor does
// with its own table: "graph", "vector", "database", "index", "query", each TechnicalTopic 0.84.
class GlmFlashLiteExtractor final : public extractor::EntityExtractor {
 public:
  [[nodiscard]] std::expected<std::vector<extractor::ExtractedEntity>, core::error::OpaqueError> extract(
      std::string_view text) const override;
};

// Registers TriplexLiteExtractor as "divudov-uver" "1.0.0" and GlmFlashLiteExtractor as
// "glm-4-flash-lite" "1.0.0", then activates "divudov-uver" "1.0.0". Returns the first registry
// error met (VersionAlreadyExists when the built-ins are already there), leaving what was done.
[[nodiscard]] std::expected<void, registry::RegistryError> register_builtin_models(
    registry::ModelRegistry& registry);

}  // namespace slm::lightweight
