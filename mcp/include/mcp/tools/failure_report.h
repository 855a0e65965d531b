#pragma once

#include <cstdint>
#include <string_view>

// The operator's view of a failed call. A tool or resource answers a failure with a short fixed
// text; the reason is in the audit log and, through here, in one warning on standard error.
namespace mcp::tools {

enum class CallKind : std::uint8_t { Tool, Resource };

// Marks the start of a call on this thread: events the audit log wrote for earlier calls are not
// reported with it.
void begin_call_report() noexcept;

// Logs one warning for a failed call, "tool call failed" or "resource read failed" (target
// "mcp::tools"), with the fields "tool" or "resource" (`name`), "answer" (the text the client got),
// "audit_sequence" (the number of the failed or denied event the audit log wrote for this call on
// this thread, when it wrote one) and "reason" (that event's error text; else `answer`).
void report_failed_call(CallKind kind, std::string_view name, std::string_view answer);

}  // namespace mcp::tools
