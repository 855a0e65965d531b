/*
 * Applies a tenant's governance policy to an ingest's metadata. Both entry points first look the
 * policy up: with no tenant or no store they succeed doing nothing, and a store failure becomes a
 * Governance error. precheck_residency only tests the claimed "region". apply_governance tests it
 * again, then stamps the tenant, residency region, retention deadline and, when set, the KMS key
 * id.
 */
#include "ingestion/processor/governance_steps.h"

#include <cstdint>
#include <limits>
#include <string>

namespace ingestion::processor {

namespace {

using core::governance::TenantPolicy;

IngestionError governance_error(const core::governance::GovernanceError& e) {
  return IngestionError{IngestionErrc::Governance, core::governance::message(e)};
}

// The tenant's policy when there is one to apply; nullopt inside when there is nothing to do.
std::expected<std::optional<TenantPolicy>, IngestionError> policy_for(
    const std::shared_ptr<const core::governance::GovernancePolicyStore>& store,
    std::optional<std::string_view> tenant) {
  // Either one missing means governance is off for this ingest, which is not an error.
  if (!tenant || !store) return std::optional<TenantPolicy>{};
  auto policy = store->get(*tenant);
  if (!policy) return std::unexpected(governance_error(policy.error()));
  return std::move(*policy);
}

std::expected<void, IngestionError> check_residency(const TenantPolicy& policy,
                                                     const core::model::StringMap& metadata) {
  const auto region = metadata.find("region");
  // An absent "region" key reaches the policy as nullopt rather than as an empty string.
  const std::optional<std::string_view> claimed =
      region == metadata.end() ? std::nullopt : std::optional<std::string_view>(region->second);
  if (auto ok = policy.check_residency(claimed); !ok) return std::unexpected(governance_error(ok.error()));
  return {};
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Times before the epoch clamp to 0, so the signed count cannot wrap when converted to unsigned.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

std::expected<void, IngestionError> precheck_residency(
    const std::shared_ptr<const core::governance::GovernancePolicyStore>& store,
    std::optional<std::string_view> tenant, const core::model::StringMap& metadata) {
  auto policy = policy_for(store, tenant);
  if (!policy) return std::unexpected(std::move(policy.error()));
  if (!*policy) return {};
  return check_residency(**policy, metadata);
}

std::expected<void, IngestionError> apply_governance(
    const std::shared_ptr<const core::governance::GovernancePolicyStore>& store,
    std::optional<std::string_view> tenant, core::model::StringMap& metadata,
    std::chrono::system_clock::time_point now) {
  auto found = policy_for(store, tenant);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return {};
  const TenantPolicy& policy = **found;
  if (auto ok = check_residency(policy, metadata); !ok) return ok;

  // The days are widened to 64 bits before multiplying, so for example 30 days gives 2,592,000
  // seconds.
  const std::uint64_t retention = std::uint64_t{policy.retention_days} * 86400;
  const std::uint64_t start = unix_seconds(now);
  // The deadline saturates at the uint64 maximum instead of wrapping when now plus retention would
  // overflow.
  const std::uint64_t until =
      start > std::numeric_limits<std::uint64_t>::max() - retention ? std::numeric_limits<std::uint64_t>::max()
                                                                    : start + retention;
  // Dereferencing is sound here because policy_for returns a policy only when a tenant was given.
  metadata.insert_or_assign("tenant", std::string(*tenant));
  metadata.insert_or_assign("residency_region", policy.residency_region);
  metadata.insert_or_assign("retention_until_unix", std::to_string(until));
  if (policy.kms_key_id) metadata.insert_or_assign("kms_key_id", *policy.kms_key_id);
  return {};
}

}  // namespace ingestion::processor
