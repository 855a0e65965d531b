/*
 * Keeps extraction models in a hash map from model id to an entry holding its versions, active
 * version and activation history. Lookups take string_view keys through the transparent hash and
 * comparators, so no temporary string is built to search. register_model and activate are the only
 * writers; resolve and activation_history only read, which is what lets resolve run concurrently
 * once start-up is done.
 */
#include "slm/registry/model_registry.h"

#include <utility>

namespace slm::registry {

ModelSpec parse_model_spec(std::string_view spec) noexcept {
  const auto at = spec.find('@');
  // For "m@" the "@" is last and for "@v" it is first; in both the whole text stays the model id,
  // so such specs fail later as unknown models.
  if (at == std::string_view::npos || at == 0 || at + 1 == spec.size()) return {spec, std::nullopt};
  return {spec.substr(0, at), spec.substr(at + 1)};
}

const ModelRegistry::ModelEntry* ModelRegistry::find(std::string_view model_id) const {
  const auto it = models_.find(model_id);
  return it == models_.end() ? nullptr : &it->second;
}

std::expected<void, RegistryError> ModelRegistry::register_model(
    std::string_view model_id, std::string_view version,
    std::shared_ptr<const extractor::EntityExtractor> extractor) {
  auto it = models_.find(model_id);
  // The entry is created before the duplicate check, but a duplicate needs an existing entry, so a
  // failed call never leaves a new empty entry behind.
  if (it == models_.end()) it = models_.emplace(std::string(model_id), ModelEntry{}).first;
  ModelEntry& entry = it->second;
  if (entry.versions.contains(version)) {
    return std::unexpected(RegistryError{RegistryErrc::VersionAlreadyExists, std::string(model_id),
                                         std::string(version)});
  }
  entry.versions.emplace(std::string(version), std::move(extractor));
  // Only a model's first stored version becomes active here; later registrations leave the active
  // version alone until activate is called.
  if (!entry.active_version) {
    entry.active_version = std::string(version);
    entry.activation_history.emplace_back(version);
  }
  return {};
}

std::expected<ResolvedModel, RegistryError> ModelRegistry::activate(std::string_view model_id,
                                                                    std::string_view version) {
  const auto it = models_.find(model_id);
  if (it == models_.end()) {
    return std::unexpected(RegistryError{RegistryErrc::ModelNotFound, std::string(model_id), {}});
  }
  ModelEntry& entry = it->second;
  const auto found = entry.versions.find(version);
  if (found == entry.versions.end()) {
    return std::unexpected(RegistryError{RegistryErrc::VersionNotFound, std::string(model_id),
                                         std::string(version)});
  }
  // Re-activating the version that is already active leaves the history alone, so activating A, B,
  // A, A records A, B, A.
  if (entry.active_version != version) {
    entry.active_version = std::string(version);
    entry.activation_history.emplace_back(version);
  }
  // The returned extractor shares ownership with the one stored in the map.
  return ResolvedModel{std::string(model_id), std::string(version), found->second};
}

std::expected<ResolvedModel, RegistryError> ModelRegistry::resolve(std::string_view spec) const {
  const ModelSpec parsed = parse_model_spec(spec);
  const ModelEntry* entry = find(parsed.model_id);
  if (entry == nullptr) {
    return std::unexpected(RegistryError{RegistryErrc::ModelNotFound, std::string(parsed.model_id), {}});
  }
  std::string_view version;
  if (parsed.version) {
    version = *parsed.version;
  } else if (entry->active_version) {
    version = *entry->active_version;
  } else {
    return std::unexpected(RegistryError{RegistryErrc::ModelNotFound, std::string(parsed.model_id), {}});
  }
  // A named version is looked up even when it equals the active one; "m@v@w" looks up "v@w" and
  // fails with VersionNotFound.
  const auto found = entry->versions.find(version);
  if (found == entry->versions.end()) {
    return std::unexpected(RegistryError{RegistryErrc::VersionNotFound, std::string(parsed.model_id),
                                         std::string(version)});
  }
  return ResolvedModel{std::string(parsed.model_id), std::string(version), found->second};
}

std::vector<std::string> ModelRegistry::activation_history(std::string_view model_id) const {
  const ModelEntry* entry = find(model_id);
  // Returns a copy, so a caller's list does not change with later activations.
  return entry == nullptr ? std::vector<std::string>{} : entry->activation_history;
}

}  // namespace slm::registry
