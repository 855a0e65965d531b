#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace slm::registry {

enum class RegistryErrc : std::uint8_t {
  ModelNotFound = 1,
  VersionNotFound,
  VersionAlreadyExists,
  NoRollbackTarget,  // part of the type; no registry operation returns it
};

// The one table of texts: a template with "{}" for the model id and, where the code names one, the
// version after it.
std::string_view text(RegistryErrc code) noexcept;
// The code's name as the diagnostic form shows it ("VersionNotFound").
std::string_view name(RegistryErrc code) noexcept;

struct RegistryError {
  RegistryErrc code;
  std::string model_id;
  std::string version;  // empty for ModelNotFound and NoRollbackTarget

  friend bool operator==(const RegistryError&, const RegistryError&) = default;
};

// The display text: the template of `e.code` filled with the model id, then the version.
std::string message(const RegistryError& e);
// The diagnostic form: `ModelNotFound("m")`, `VersionNotFound { model_id: "m", version: "v" }`.
std::string debug_string(const RegistryError& e);

}  // namespace slm::registry
