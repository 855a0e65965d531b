#pragma once

#include "mcp/connection/mcp_connection.h"
#include "mcp/protocol/dispatcher.h"

namespace mcp::testing {

// Services that need no runtime: a tool named in the arguments' "fail" member fails with that
// text, any other call yields {"tool": name, "arguments": arguments}; "resources/read" echoes its
// parameters as {"contents": [params]}.
protocol::Services fake_services();

// A connection without a runtime, acting as subject "agent" of tenant "acme", in `state`.
connection::McpConnection connection_in(connection::ConnectionState state);

}  // namespace mcp::testing
