#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace core::governance {

// Tenant governance failures. Only RegionMetadataRequired and ResidencyViolation are produced here
// (by `TenantPolicy::check_residency`); the others are for policy stores to report.
enum class GovernanceErrc : std::uint8_t {
  TenantRequired = 1,        // no fields
  ResidencyRegionRequired,   // tenant
  RegionMetadataRequired,    // tenant
  ResidencyViolation,        // tenant, expected, actual
  KmsKeyRequired,            // no fields
  PolicyStoreLockPoisoned,   // no fields
};

// The one table of fixed texts; "{}" marks where `message` prints a field.
std::string_view text(GovernanceErrc code) noexcept;

// Only the fields named beside its code are set; the others stay empty.
struct GovernanceError {
  GovernanceErrc code;
  std::string tenant;
  std::string expected;  // the policy's residency region
  std::string actual;    // the document's region, trimmed

  friend bool operator==(const GovernanceError&, const GovernanceError&) = default;
};

// The text with its fields, e.g. "region metadata is required for tenant acme".
std::string message(const GovernanceError& e);

}  // namespace core::governance
