/*
 * Decides whether a principal may perform an action on a resource. `authorize` runs its checks in
 * a fixed order: tenant boundary, then a grant by role or scope, then required attributes, then
 * clearance level. It returns the first failure as an AccessError, so a principal that fails
 * several checks sees only the earliest.
 */
#include "core/access/access_policy.h"

#include <string_view>

#include "core/text/decimal.h"
#include "core/text/white_space.h"

namespace core::access {

namespace {

constexpr std::string_view kClearanceAttribute = "clearance_level";

// An optional "+", then one or more ASCII digits, of value at most 255. Leading zeros are allowed.
std::optional<std::uint8_t> parse_level(std::string_view s) {
  const auto value = text::parse_unsigned_decimal(s, 255);
  if (!value) return std::nullopt;
  return static_cast<std::uint8_t>(*value);
}

// A role the policy does not list grants nothing. A listed role that holds Admin grants every
// action.
bool role_grants(const AccessPolicy& policy, const Principal& principal, Action action) {
  for (const std::string& role : principal.roles) {
    const auto it = policy.roles.find(role);
    if (it == policy.roles.end()) continue;
    if (it->second.contains(Action::Admin) || it->second.contains(action)) return true;
  }
  return false;
}

// Scopes are looked up by action. Holding any one of the scopes listed for that action is enough.
bool scope_grants(const AccessPolicy& policy, const Principal& principal, Action action) {
  const auto it = policy.scopes.find(action);
  if (it == policy.scopes.end()) return false;
  for (const std::string& scope : it->second) {
    if (principal.scopes.contains(scope)) return true;
  }
  return false;
}

}  // namespace

// "admin:*" is listed under every action's scopes, so a principal with that one scope passes the
// grant step for all three actions.
AccessPolicy AccessPolicy::default_policy() {
  AccessPolicy policy;
  policy.roles = {
      {"reader", {Action::Query}},
      {"ingestor", {Action::Ingest}},
      {"admin", {Action::Ingest, Action::Query, Action::Admin}},
  };
  policy.scopes = {
      {Action::Ingest, {"ingest:write", "admin:*"}},
      {Action::Query, {"query:execute", "admin:*"}},
      {Action::Admin, {"admin:*"}},
  };
  policy.tenant_boundary = true;
  return policy;
}

std::expected<void, AccessError> AccessPolicy::authorize(const Principal& principal, Action action,
                                                         const ResourceContext& resource) const {
  if (tenant_boundary) {
    // Only the resource side is trimmed: a principal's tenant is taken as stored.
    const std::string_view tenant = text::trim_white_space(resource.tenant);
    if (tenant.empty()) return std::unexpected(AccessError::resource_tenant_required());
    if (tenant != principal.tenant) {
      return std::unexpected(AccessError::tenant_boundary_violation(principal.tenant, std::string(tenant)));
    }
  }

  // Role is tried before scope, but either one alone grants the action.
  if (!role_grants(*this, principal, action) && !scope_grants(*this, principal, action)) {
    return std::unexpected(AccessError::permission_denied(action));
  }

  // Values are compared as exact strings, with no trimming or case folding. For example, an
  // expected "eu" against a stored "EU" fails as a mismatch.
  for (const auto& [name, expected] : resource.required_attributes) {
    const auto it = principal.attributes.find(name);
    if (it == principal.attributes.end()) return std::unexpected(AccessError::missing_attribute(name));
    if (it->second != expected) {
      return std::unexpected(AccessError::attribute_mismatch(name, expected, it->second));
    }
  }

  if (resource.required_clearance) {
    const auto it = principal.attributes.find(std::string(kClearanceAttribute));
    if (it == principal.attributes.end()) {
      return std::unexpected(AccessError::missing_attribute(std::string(kClearanceAttribute)));
    }
    const std::optional<std::uint8_t> level = parse_level(it->second);
    if (!level) {
      return std::unexpected(AccessError::invalid_numeric_attribute(std::string(kClearanceAttribute), it->second));
    }
    // For example, a stored "2" against a required clearance of 3 fails with "required 3, got 2";
    // equal levels pass.
    if (*level < *resource.required_clearance) {
      return std::unexpected(AccessError::insufficient_clearance(*resource.required_clearance, *level));
    }
  }
  return {};
}

}  // namespace core::access
