#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "core/governance/tenant_policy.h"
#include "core/model/string_map.h"
#include "ingestion/processor/ingestion_error.h"

namespace ingestion::processor {

// The two governance steps of an ingest. Both succeed at once, without a look at the metadata,
// when there is no tenant or no policy store, or when the store has no policy for the tenant.
// A store failure or a refused residency is a Governance error carrying the governance error's
// text. The store is shared and called from concurrent ingests.

// Before any work: checks the residency the request's metadata claims ("region") against the
// tenant's policy. Writes nothing.
[[nodiscard]] std::expected<void, IngestionError> precheck_residency(
    const std::shared_ptr<const core::governance::GovernancePolicyStore>& store,
    std::optional<std::string_view> tenant, const core::model::StringMap& metadata);

// On the prepared document: checks the residency again and, when it holds, stamps "tenant" (the
// given tenant), "residency_region", "retention_until_unix" (now + retention days, in Unix seconds,
// saturating; `now` before 1970 counts as 0) and, when the policy names a key, "kms_key_id",
// replacing existing entries. A refusal writes nothing.
[[nodiscard]] std::expected<void, IngestionError> apply_governance(
    const std::shared_ptr<const core::governance::GovernancePolicyStore>& store,
    std::optional<std::string_view> tenant, core::model::StringMap& metadata,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace ingestion::processor
