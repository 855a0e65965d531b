#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/governance/governance_error.h"

namespace core::governance {

// The governance rules of one tenant: where its documents may reside, how long they are retained,
// and which at-rest key is theirs. A plain value.
struct TenantPolicy {
  std::string tenant;
  std::string residency_region;           // the only region accepted; compared as stored
  std::optional<std::string> kms_key_id;  // stamped on chunks; no key material is held
  std::uint32_t retention_days = 0;

  // Checks a document's "region" metadata (nullopt when it has none) against the residency region:
  // the region, trimmed of Unicode white space, must equal `residency_region` byte for byte.
  // RegionMetadataRequired when it is absent or blank; ResidencyViolation (tenant, the residency
  // region, the trimmed region) when it differs. Pure.
  [[nodiscard]] std::expected<void, GovernanceError> check_residency(std::optional<std::string_view> region) const;

  friend bool operator==(const TenantPolicy&, const TenantPolicy&) = default;
};

// Where the ingestion processor finds a tenant's policy. No implementation is part of this system;
// deployments supply one. Shared across concurrent ingests: `get` must be thread-safe.
class GovernancePolicyStore {
 public:
  virtual ~GovernancePolicyStore() = default;
  // The tenant's policy, nullopt when the tenant is ungoverned, or the store's failure.
  [[nodiscard]] virtual std::expected<std::optional<TenantPolicy>, GovernanceError> get(
      std::string_view tenant) const = 0;
};

}  // namespace core::governance
