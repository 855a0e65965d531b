#pragma once

#include <cstdint>
#include <memory>

#include "core/access/principal.h"
#include "core/audit/audit_sink.h"
#include "mcp/budget/working_memory_budget.h"

namespace runtime {
class Runtime;
}  // namespace runtime

namespace mcp::connection {

// Where the handshake of the connection stands. One byte; the values are fixed.
enum class ConnectionState : std::uint8_t {
  New = 0,                 // nothing answered yet
  InitializeAnswered = 1,  // "initialize" answered, "notifications/initialized" not yet received
  Initialized = 2,         // both happened: every method is served
};

// The one connection of the process: the identity it acts as, its handle of the runtime, its
// working-memory budget, the optional audit sink for refused operations and the handshake state.
// The program entry builds it once the runtime has started; the transport owns it and lends it to
// the dispatcher for one message at a time, which alone changes `state`. Used by one thread at a
// time; needs no lock of its own (the budget and the runtime lock their own parts). Holding it
// keeps the runtime alive, so it must be gone before the runtime is shut down.
struct McpConnection {
  // Set at construction, never changed.
  core::access::Principal principal;
  // The services the handlers reach: repository, ingestion processor, query engine, communities.
  std::shared_ptr<runtime::Runtime> runtime;
  // The session writes' bookings; shared with their live reservations.
  std::shared_ptr<budget::WorkingMemoryBudget> budget;
  // Where the handlers record refused operations; null until installed.
  std::shared_ptr<core::audit::AuditSink> audit;
  ConnectionState state = ConnectionState::New;

  // A connection in state New, without an audit sink, with a fresh budget of the default limits.
  [[nodiscard]] static McpConnection create(core::access::Principal principal,
                                            std::shared_ptr<runtime::Runtime> runtime);

  // This connection with `sink` installed; a sink installed earlier is released.
  [[nodiscard]] McpConnection with_audit_sink(std::shared_ptr<core::audit::AuditSink> sink) &&;
};

}  // namespace mcp::connection
