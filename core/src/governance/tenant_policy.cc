/*
 * Checks a record's region against the tenant's residency region after trimming white space.
 */
#include "core/governance/tenant_policy.h"

#include "core/text/white_space.h"

namespace core::governance {

std::expected<void, GovernanceError> TenantPolicy::check_residency(std::optional<std::string_view> region) const {
  const std::string_view trimmed = region ? text::trim_white_space(*region) : std::string_view();
  // A missing region and a region of only white space are both reported as missing metadata.
  if (trimmed.empty()) {
    return std::unexpected(GovernanceError{.code = GovernanceErrc::RegionMetadataRequired, .tenant = tenant});
  }
  // The comparison is exact, so a difference in letter case counts as a violation.
  if (trimmed == residency_region) return {};
  return std::unexpected(GovernanceError{.code = GovernanceErrc::ResidencyViolation,
                                         .tenant = tenant,
                                         .expected = residency_region,
                                         .actual = std::string(trimmed)});
}

}  // namespace core::governance
