/*
 * Builds the audit event of an ingest attempt with the Ingest operation, the given outcome, actor,
 * tenant and model id; an error text, when given, goes into the event's metadata under "error".
 */
#include "ingestion/processor/ingest_audit.h"

#include <utility>

namespace ingestion::processor {

core::audit::AuditEvent ingest_audit_event(core::audit::AuditOutcome outcome, std::string_view model_id,
                                           std::string actor, std::optional<std::string> tenant,
                                           std::optional<std::string> error) {
  core::audit::AuditEvent event(core::audit::AuditOperation::Ingest, outcome);
  event.actor = std::move(actor);
  event.tenant = std::move(tenant);
  event.model_id = std::string(model_id);
  if (error) event.metadata.emplace("error", std::move(*error));
  return event;
}

}  // namespace ingestion::processor
