#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/access/action.h"

namespace core::access {

// The first rule of the access check that failed.
enum class AccessErrc : std::uint8_t {
  PermissionDenied = 1,     // action
  ResourceTenantRequired,   // no fields
  TenantBoundaryViolation,  // principal_tenant, resource_tenant
  MissingAttribute,         // attribute
  AttributeMismatch,        // attribute, expected, actual
  InvalidNumericAttribute,  // attribute, actual (the value that does not parse)
  InsufficientClearance,    // required_level, actual_level
};

// The one table of fixed texts; "{}" marks where `message` prints a field.
std::string_view text(AccessErrc code) noexcept;

// An access refusal. Only the fields named beside its code are set; the others stay empty.
struct AccessError {
  AccessErrc code;
  Action action = Action::Ingest;
  std::string principal_tenant;
  std::string resource_tenant;
  std::string attribute;
  std::string expected;
  std::string actual;
  std::uint8_t required_level = 0;
  std::uint8_t actual_level = 0;

  static AccessError permission_denied(Action action);
  static AccessError resource_tenant_required();
  static AccessError tenant_boundary_violation(std::string principal_tenant, std::string resource_tenant);
  static AccessError missing_attribute(std::string name);
  static AccessError attribute_mismatch(std::string name, std::string expected, std::string actual);
  static AccessError invalid_numeric_attribute(std::string name, std::string value);
  static AccessError insufficient_clearance(std::uint8_t required, std::uint8_t actual);

  friend bool operator==(const AccessError&, const AccessError&) = default;
};

// The text with its fields, e.g. "permission denied for action Query".
std::string message(const AccessError& e);

// Failures of bearer-token authentication. This system authenticates no tokens itself and never
// produces one; the ingestion and query errors carry it as a variant.
enum class AuthErrc : std::uint8_t { MissingBearerToken = 1, InvalidJwt, EmptySubjectClaim, EmptyTenantClaim };

// The one table of fixed texts; InvalidJwt's is the prefix before its reason.
std::string_view text(AuthErrc code) noexcept;

struct AuthError {
  AuthErrc code;
  std::string inner;  // InvalidJwt: the reason; otherwise empty

  friend bool operator==(const AuthError&, const AuthError&) = default;
};

// text(e.code) + e.inner, e.g. "invalid jwt: expired".
std::string message(const AuthError& e);

}  // namespace core::access
