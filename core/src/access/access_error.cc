/*
 * Turns access and authentication errors into messages. Each access code maps to a fixed text, and
 * `message` fills that text's "{}" slots in order from the fields the matching factory set; each
 * factory sets only the fields its code's text uses. Authentication messages instead append the
 * error's inner text to a fixed prefix, which is why the InvalidJwt prefix ends in ": ".
 */
#include "core/access/access_error.h"

#include <string>

#include "core/text/fill.h"

namespace core::access {

// The "{}" slots here must match, in count and order, the values `message` passes for the same
// code: text::fill leaves an unmatched "{}" in the output and drops extra values.
std::string_view text(AccessErrc code) noexcept {
  switch (code) {
    case AccessErrc::PermissionDenied: return "permission denied for action {}";
    case AccessErrc::ResourceTenantRequired:
      return "resource tenant is required when tenant boundary is enabled";
    case AccessErrc::TenantBoundaryViolation:
      return "tenant boundary violation: principal tenant {} cannot access {}";
    case AccessErrc::MissingAttribute: return "missing required attribute: {}";
    case AccessErrc::AttributeMismatch: return "attribute mismatch for {}: expected {}, got {}";
    case AccessErrc::InvalidNumericAttribute: return "invalid numeric attribute {}: {}";
    case AccessErrc::InsufficientClearance: return "insufficient clearance level: required {}, got {}";
  }
  // Reached only for a value outside the listed enumerators, since every case returns.
  return "unknown access error";
}

AccessError AccessError::permission_denied(Action action) {
  return {.code = AccessErrc::PermissionDenied, .action = action};
}
AccessError AccessError::resource_tenant_required() { return {.code = AccessErrc::ResourceTenantRequired}; }
AccessError AccessError::tenant_boundary_violation(std::string principal_tenant, std::string resource_tenant) {
  return {.code = AccessErrc::TenantBoundaryViolation,
          .principal_tenant = std::move(principal_tenant),
          .resource_tenant = std::move(resource_tenant)};
}
AccessError AccessError::missing_attribute(std::string name) {
  return {.code = AccessErrc::MissingAttribute, .attribute = std::move(name)};
}
AccessError AccessError::attribute_mismatch(std::string name, std::string expected, std::string actual) {
  return {.code = AccessErrc::AttributeMismatch,
          .attribute = std::move(name),
          .expected = std::move(expected),
          .actual = std::move(actual)};
}
AccessError AccessError::invalid_numeric_attribute(std::string name, std::string value) {
  return {.code = AccessErrc::InvalidNumericAttribute, .attribute = std::move(name), .actual = std::move(value)};
}
// Levels are kept as numbers and turned into decimal text only when the message is built. For
// example, required 3 and actual 1 give "insufficient clearance level: required 3, got 1".
AccessError AccessError::insufficient_clearance(std::uint8_t required, std::uint8_t actual) {
  return {.code = AccessErrc::InsufficientClearance, .required_level = required, .actual_level = actual};
}

std::string message(const AccessError& e) {
  const std::string_view pattern = text(e.code);
  switch (e.code) {
    // The action goes in by its name from text(Action), as in "permission denied for action
    // Query".
    case AccessErrc::PermissionDenied: return text::fill(pattern, {text(e.action)});
    case AccessErrc::ResourceTenantRequired: return std::string(pattern);
    case AccessErrc::TenantBoundaryViolation:
      return text::fill(pattern, {e.principal_tenant, e.resource_tenant});
    case AccessErrc::MissingAttribute: return text::fill(pattern, {e.attribute});
    case AccessErrc::AttributeMismatch: return text::fill(pattern, {e.attribute, e.expected, e.actual});
    case AccessErrc::InvalidNumericAttribute: return text::fill(pattern, {e.attribute, e.actual});
    case AccessErrc::InsufficientClearance:
      return text::fill(pattern, {std::to_string(e.required_level), std::to_string(e.actual_level)});
  }
  // Reached only for a code outside the enum; the pattern is then returned unfilled.
  return std::string(pattern);
}

std::string_view text(AuthErrc code) noexcept {
  switch (code) {
    case AuthErrc::MissingBearerToken: return "missing bearer token";
    case AuthErrc::InvalidJwt: return "invalid jwt: ";
    case AuthErrc::EmptySubjectClaim: return "jwt claim sub must not be empty";
    case AuthErrc::EmptyTenantClaim: return "jwt claim tenant must not be empty";
  }
  return "unknown authentication error";
}

// For InvalidJwt this gives "invalid jwt: " plus the inner text. For other codes a non-empty inner
// text is appended right after the fixed text, with no separator.
std::string message(const AuthError& e) { return std::string(text(e.code)) + e.inner; }

}  // namespace core::access
