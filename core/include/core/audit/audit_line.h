#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/audit/audit_error.h"
#include "core/audit/audit_event.h"

namespace core::audit {

// The line format of "audit.jsonl", shared by the writer and the sequence recovery at open.
//
// Each line is one compact JSON object followed by a single "\n", with its keys in the field order
// of `AuditEvent` and no white space:
//   {"sequence":7,"operation":"query","outcome":"denied","actor":"local-agent","tenant":"local",
//    "metadata":{"error":"permission denied for action Query"}}
// "sequence" is a decimal number; "operation" and "outcome" are their texts; "actor", "tenant",
// "model_id" and "snapshot_id" appear only when present; "metadata" is always there (possibly {}),
// its entries in the map's iteration order. Strings escape the quotation mark and backslash, 0x08,
// 0x09, 0x0A, 0x0C and 0x0D as \b \t \n \f \r and every other byte below 0x20 as \u00xx (lowercase
// hex); all else, 0x7F and non-ASCII included, is written as UTF-8.

// The line for `event`, without the newline. Serialization when a text is not valid UTF-8.
[[nodiscard]] std::expected<std::string, AuditError> serialize_audit_line(const AuditEvent& event);

// Reads one line back, or nullopt when it is not an audit line. Accepted: exactly one JSON object
// (JSON white space around it aside, nesting at most 128 levels deep) with "sequence" (a
// non-negative integer that fits in 64 bits), "operation" and "outcome" (one of their texts);
// "actor", "tenant", "model_id" and "snapshot_id" absent, null or a string; "metadata" absent
// (empty) or an object of strings. Other keys are ignored; a top-level key given twice rejects the
// line. `line` must be valid UTF-8; the caller replaces invalid sequences first.
[[nodiscard]] std::optional<AuditEvent> parse_audit_line(std::string_view line);

}  // namespace core::audit
