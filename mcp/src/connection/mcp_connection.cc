/*
 * Builds a connection in state New for one principal and runtime, with its own default-limit
 * budget and no audit sink.
 */
#include "mcp/connection/mcp_connection.h"

#include <utility>

namespace mcp::connection {

McpConnection McpConnection::create(core::access::Principal principal, std::shared_ptr<runtime::Runtime> runtime) {
  return McpConnection{
      .principal = std::move(principal),
      .runtime = std::move(runtime),
      .budget = budget::WorkingMemoryBudget::create(),
      .audit = nullptr,
      .state = ConnectionState::New,
  };
}

// Rvalue-qualified: it consumes the connection and returns it moved, with the sink set.
McpConnection McpConnection::with_audit_sink(std::shared_ptr<core::audit::AuditSink> sink) && {
  audit = std::move(sink);
  return std::move(*this);
}

}  // namespace mcp::connection
