#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/string_map.h"

namespace core::audit {

// What was attempted. One byte; the values are fixed.
enum class AuditOperation : std::uint8_t { Ingest = 0, Query = 1 };

// How it ended. One byte; the values are fixed.
enum class AuditOutcome : std::uint8_t { Succeeded = 0, Denied = 1, Failed = 2 };

// The JSON texts: "ingest", "query"; "succeeded", "denied", "failed".
std::string_view text(AuditOperation operation) noexcept;
std::string_view text(AuditOutcome outcome) noexcept;

// One record of who did what. Producers build it, set the optional fields and metadata directly,
// and hand it to an `AuditSink`. A plain value. Fields are in the order of the audit line's keys.
struct AuditEvent {
  std::uint64_t sequence = 0;  // assigned by the sink when written
  AuditOperation operation = AuditOperation::Ingest;
  AuditOutcome outcome = AuditOutcome::Succeeded;
  std::optional<std::string> actor;        // the principal's subject
  std::optional<std::string> tenant;       // the tenant acted for
  std::optional<std::string> model_id;     // the model the operation used
  std::optional<std::string> snapshot_id;  // the snapshot the operation saw or produced
  model::StringMap metadata;               // free-form details, such as "error" or "endpoint"

  AuditEvent() = default;
  // An event with sequence 0, no optional fields and no metadata.
  AuditEvent(AuditOperation operation, AuditOutcome outcome) : operation(operation), outcome(outcome) {}

  friend bool operator==(const AuditEvent&, const AuditEvent&) = default;
};

}  // namespace core::audit
