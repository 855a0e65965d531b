#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/audit/audit_event.h"

namespace ingestion::processor {

// The audit event of one ingest: operation "ingest", the given outcome, actor and tenant, a copy of
// `model_id`, no snapshot id, and the metadata "error" = `error` when one is given (no metadata
// otherwise). Pure.
core::audit::AuditEvent ingest_audit_event(core::audit::AuditOutcome outcome, std::string_view model_id,
                                           std::string actor, std::optional<std::string> tenant,
                                           std::optional<std::string> error);

}  // namespace ingestion::processor
