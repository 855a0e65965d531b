#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "slm/extractor/entity_extractor.h"
#include "slm/registry/registry_error.h"

namespace slm::registry {

// A model spec split into its model id and the version it names, if any.
struct ModelSpec {
  std::string_view model_id;
  std::optional<std::string_view> version;

  friend bool operator==(const ModelSpec&, const ModelSpec&) = default;
};

// Splits "id@version" at its first "@" when the texts before and after it are both non-empty (the
// version may hold further "@"). Otherwise, with no "@" or with "@" first or last, the whole spec
// is the model id and no version is named. The result borrows `spec`.
ModelSpec parse_model_spec(std::string_view spec) noexcept;

// A model version selected by the registry. Owned by the caller; `extractor` is a shared reference
// of its own, valid after the registry is gone.
struct ResolvedModel {
  std::string model_id;
  std::string version;
  std::shared_ptr<const extractor::EntityExtractor> extractor;
};

// The extraction models by model id and version, with one active version per model.
// Filled by start-up alone; afterwards shared read-only, when `resolve` may run concurrently with
// itself without a lock. `register_model` and `activate` need exclusive access.
// Model ids and versions are compared byte for byte.
class ModelRegistry {
 public:
  ModelRegistry() = default;

  // Stores `extractor` as `version` of `model_id`; the first version of a model becomes its
  // active version. Fails with VersionAlreadyExists when the version is already stored, and then
  // changes nothing and drops `extractor`.
  [[nodiscard]] std::expected<void, RegistryError> register_model(
      std::string_view model_id, std::string_view version,
      std::shared_ptr<const extractor::EntityExtractor> extractor);

  // Makes `version` the active version of `model_id` (appending it to the activation history
  // unless it is already active) and returns it. Fails with ModelNotFound or VersionNotFound and
  // then changes nothing.
  [[nodiscard]] std::expected<ResolvedModel, RegistryError> activate(std::string_view model_id,
                                                                     std::string_view version);

  // Selects the version a spec names, else the model's active version. Fails with ModelNotFound
  // (unknown model id, or no active version) or VersionNotFound. Never changes the registry.
  [[nodiscard]] std::expected<ResolvedModel, RegistryError> resolve(std::string_view spec) const;

  // The versions of `model_id` in the order they became active; empty for an unknown model.
  std::vector<std::string> activation_history(std::string_view model_id) const;

 private:
  struct ModelEntry {
    // Ordered by byte-wise comparison of the version text; versions are never removed.
    std::map<std::string, std::shared_ptr<const extractor::EntityExtractor>, std::less<>> versions;
    std::optional<std::string> active_version;
    std::vector<std::string> activation_history;
  };

  const ModelEntry* find(std::string_view model_id) const;

  struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const noexcept { return std::hash<std::string_view>{}(id); }
  };

  // No operation iterates this map, so its order never shows.
  std::unordered_map<std::string, ModelEntry, IdHash, std::equal_to<>> models_;
};

}  // namespace slm::registry
