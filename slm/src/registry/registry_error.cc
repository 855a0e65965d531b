/*
 * Maps error codes to their display templates and diagnostic names, and renders errors in both
 * forms. Only VersionNotFound and VersionAlreadyExists put the version after the model id; the
 * other codes fill in just the model id, so their version field never shows.
 */
#include "slm/registry/registry_error.h"

#include <fmt/format.h>

#include "core/text/fill.h"

namespace slm::registry {

std::string_view text(RegistryErrc code) noexcept {
  switch (code) {
    case RegistryErrc::ModelNotFound: return "model not found: {}";
    case RegistryErrc::VersionNotFound: return "version not found for model {}: {}";
    case RegistryErrc::VersionAlreadyExists: return "model version already exists for model {}: {}";
    case RegistryErrc::NoRollbackTarget: return "rollback target is not available for model: {}";
  }
  // Reached only for a value outside the enumerators, since each enumerator returns inside the
  // switch.
  return "unknown registry error: {}";
}

std::string_view name(RegistryErrc code) noexcept {
  switch (code) {
    case RegistryErrc::ModelNotFound: return "ModelNotFound";
    case RegistryErrc::VersionNotFound: return "VersionNotFound";
    case RegistryErrc::VersionAlreadyExists: return "VersionAlreadyExists";
    case RegistryErrc::NoRollbackTarget: return "NoRollbackTarget";
  }
  return "Unknown";
}

namespace {

bool names_version(RegistryErrc code) {
  return code == RegistryErrc::VersionNotFound || code == RegistryErrc::VersionAlreadyExists;
}

}  // namespace

std::string message(const RegistryError& e) {
  if (names_version(e.code)) return core::text::fill(text(e.code), {e.model_id, e.version});
  return core::text::fill(text(e.code), {e.model_id});
}

std::string debug_string(const RegistryError& e) {
  if (names_version(e.code)) {
    // {:?} writes each text quoted with escapes, so a model id m"x shows as "m\"x"; the doubled
    // braces print as literal braces.
    return fmt::format("{} {{ model_id: {:?}, version: {:?} }}", name(e.code), e.model_id, e.version);
  }
  return fmt::format("{}({:?})", name(e.code), e.model_id);
}

}  // namespace slm::registry
