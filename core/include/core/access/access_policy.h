#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/access/access_error.h"
#include "core/access/action.h"
#include "core/access/principal.h"
#include "core/model/string_map.h"

namespace core::access {

// What an operation touches.
struct ResourceContext {
  std::string tenant;                         // trimmed of white space before the boundary check
  model::StringMap required_attributes;       // the principal must hold exactly these values
  std::optional<std::uint8_t> required_clearance;  // minimum "clearance_level" attribute
};

// Which roles and scopes grant which actions, and whether the tenant boundary holds. A plain value;
// `authorize` is pure, so one policy may be read from any number of threads.
struct AccessPolicy {
  std::unordered_map<std::string, std::unordered_set<Action>> roles;  // role name -> actions
  std::unordered_map<Action, StringSet> scopes;                       // action -> scopes granting it
  bool tenant_boundary = true;

  // reader -> {Query}, ingestor -> {Ingest}, admin -> {Ingest, Query, Admin};
  // Ingest <- {"ingest:write", "admin:*"}, Query <- {"query:execute", "admin:*"},
  // Admin <- {"admin:*"}; tenant boundary on.
  static AccessPolicy default_policy();

  // Checks, in this order, returning the first failure:
  // 1. with the tenant boundary on: the resource tenant, trimmed, must be non-empty
  //    (ResourceTenantRequired) and equal to the principal's tenant as stored
  //    (TenantBoundaryViolation);
  // 2. a role of the principal that the policy maps to `action` or to Admin, or a scope of the
  //    principal listed under `action` (PermissionDenied);
  // 3. every required attribute present (MissingAttribute) with exactly the required value
  //    (AttributeMismatch); which of several failing ones is reported is unspecified;
  // 4. with a required clearance: the "clearance_level" attribute present (MissingAttribute),
  //    an optional "+" and ASCII digits of value at most 255 (InvalidNumericAttribute), and at
  //    least the required level (InsufficientClearance).
  // No side effects.
  [[nodiscard]] std::expected<void, AccessError> authorize(const Principal& principal, Action action,
                                                           const ResourceContext& resource) const;
};

}  // namespace core::access
