/*
 * Turns governance errors into text. Each code has a pattern, and message fills its {} slots in
 * order with the error's tenant, expected and actual fields.
 */
#include "core/governance/governance_error.h"

#include "core/text/fill.h"

namespace core::governance {

std::string_view text(GovernanceErrc code) noexcept {
  switch (code) {
    case GovernanceErrc::TenantRequired: return "tenant is required";
    case GovernanceErrc::ResidencyRegionRequired: return "residency region is required for tenant {}";
    case GovernanceErrc::RegionMetadataRequired: return "region metadata is required for tenant {}";
    case GovernanceErrc::ResidencyViolation: return "data residency violation for tenant {}: expected {}, got {}";
    case GovernanceErrc::KmsKeyRequired: return "kms key id is required when at-rest encryption is enabled";
    case GovernanceErrc::PolicyStoreLockPoisoned: return "governance policy store lock poisoned";
  }
  return "unknown governance error";
}

std::string message(const GovernanceError& e) {
  const std::string_view pattern = text(e.code);
  switch (e.code) {
    case GovernanceErrc::TenantRequired:
    case GovernanceErrc::KmsKeyRequired:
    // These patterns have no slots, so they are returned as they are.
    case GovernanceErrc::PolicyStoreLockPoisoned: return std::string(pattern);
    case GovernanceErrc::ResidencyRegionRequired:
    case GovernanceErrc::RegionMetadataRequired: return text::fill(pattern, {e.tenant});
    // Three slots, filled in order with the tenant, the expected region and the actual region.
    case GovernanceErrc::ResidencyViolation: return text::fill(pattern, {e.tenant, e.expected, e.actual});
  }
  // Reached only for a code outside the listed ones; its generic text has no slots.
  return std::string(pattern);
}

}  // namespace core::governance
