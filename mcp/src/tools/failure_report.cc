#include "mcp/tools/failure_report.h"

#include <string>

#include "core/audit/recorded_event.h"
#include "core/log/log.h"

namespace mcp::tools {

void begin_call_report() noexcept { core::audit::forget_recorded_event(); }

void report_failed_call(CallKind kind, std::string_view name, std::string_view answer) {
  core::log::Fields fields = core::log::Fields::object();
  fields[kind == CallKind::Tool ? "tool" : "resource"] = name;
  fields["answer"] = answer;
  std::string reason(answer);
  // A call that failed after a successful step of its own (an ingest before a failed budget
  // commit) has that step's event last; only a failed or denied one holds the reason.
  if (const auto event = core::audit::last_recorded_event();
      event && event->outcome != core::audit::AuditOutcome::Succeeded) {
    fields["audit_sequence"] = event->sequence;
    if (!event->error.empty()) reason = event->error;
  }
  fields["reason"] = std::move(reason);
  core::log::warn("mcp::tools", kind == CallKind::Tool ? "tool call failed" : "resource read failed",
                  std::move(fields));
}

}  // namespace mcp::tools
