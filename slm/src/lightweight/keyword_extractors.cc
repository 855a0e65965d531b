/*
 * Implements the two built-in keyword spotters and their registration. Both extractors hand their
 * own constant table to one shared scan, which lower-cases the text once and emits one entity per
 * row whose keyword occurs in it, so output follows table order and a keyword seen several times
 * is emitted once. register_builtin_models must run before anything resolves the built-in ids.
 */
#include "slm/lightweight/keyword_extractors.h"

#include <array>
#include <memory>
#include <span>
#include <string>

#include "core/text/lower_case.h"

namespace slm::lightweight {

namespace {

using extractor::ExtractedEntity;

struct KeywordRow {
  std::string_view keyword;  // lower case, matched as a byte substring
  std::string_view kind;
  float confidence;
};

// Row order here is output order: for "a startup and a company" the result still lists company
// before startup.
constexpr std::array<KeywordRow, 8> kTriplexTable = {{
    {"acquired", "RelationSignal", 0.86f},
    {"merged", "RelationSignal", 0.86f},
    {"invested", "RelationSignal", 0.86f},
    {"partnership", "RelationSignal", 0.86f},
    {"company", "EntityHint", 0.82f},
    {"organization", "EntityHint", 0.82f},
    {"startup", "EntityHint", 0.82f},
    {"rust", "TechnicalTopic", 0.8f},
}};

constexpr std::array<KeywordRow, 5> kGlmTable = {{
    {"graph", "TechnicalTopic", 0.84f},
    {"vector", "TechnicalTopic", 0.84f},
    {"database", "TechnicalTopic", 0.84f},
    {"index", "TechnicalTopic", 0.84f},
    {"query", "TechnicalTopic", 0.84f},
}};

// Works on a private lowered copy, so calls share no state; an empty text, or one holding no
// keyword, yields an empty list.
std::vector<ExtractedEntity> spot_keywords(std::string_view text, std::span<const KeywordRow> table) {
  const std::string lowered = core::text::lower_case(text);
  std::vector<ExtractedEntity> result;
  for (const KeywordRow& row : table) {
    if (lowered.find(row.keyword) != std::string::npos) {
      result.push_back({std::string(row.keyword), std::string(row.kind), row.confidence});
    }
  }
  return result;
}

}  // namespace

std::expected<std::vector<ExtractedEntity>, core::error::OpaqueError> TriplexLiteExtractor::extract(
    std::string_view text) const {
  return spot_keywords(text, kTriplexTable);
}

std::expected<std::vector<ExtractedEntity>, core::error::OpaqueError> GlmFlashLiteExtractor::extract(
    std::string_view text) const {
  return spot_keywords(text, kGlmTable);
}

std::expected<void, registry::RegistryError> register_builtin_models(registry::ModelRegistry& registry) {
  if (auto r = registry.register_model("divudov-uver", "1.0.0", std::make_shared<TriplexLiteExtractor>()); !r) {
    return r;
  }
  if (auto r = registry.register_model("glm-4-flash-lite", "1.0.0", std::make_shared<GlmFlashLiteExtractor>());
      !r) {
    return r;
  }
  // activate returns a ResolvedModel, so only its error is passed on; the model's first version is
  // already active after registration, so this call adds nothing to the history.
  if (auto r = registry.activate("divudov-uver", "1.0.0"); !r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace slm::lightweight
