#pragma once

#include <expected>
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "mcp/connection/mcp_connection.h"
#include "mcp/protocol/rpc_error.h"
#include "mcp/tools/call_tool.h"

namespace mcp::protocol {

// What the dispatcher reaches beyond its own tables. The program entry wires the tool executor and
// the resource reader; tests and the fuzz target give their own.
struct Services {
  // Runs one listed tool ("tools/call").
  tools::ToolRunner run_tool;
  // Answers "resources/read" for its parameters object: the result or the refusal.
  std::function<std::expected<nlohmann::json, RpcErrc>(const nlohmann::json& params,
                                                       connection::McpConnection& connection)>
      read_resource;
};

// The server's own services: the tool executor and the resource reader over the connection's
// runtime.
[[nodiscard]] Services server_services();

// Handles one parsed message (any JSON value) for the connection and returns the response to
// write, or nullopt for a notification (a message without "id"), which is never answered. Checks
// the JSON-RPC 2.0 envelope, keeps the handshake state in `connection.state`, and routes the
// method: "ping" and "initialize" in every state, the rest only once the connection is initialized.
// Never fails: every failure becomes an error response whose id is the request's id when that is
// null, a number or a string, else null. Not thread-safe: one message at a time per connection.
[[nodiscard]] std::optional<nlohmann::json> handle_message(const nlohmann::json& message,
                                                           connection::McpConnection& connection,
                                                           const Services& services);

// The "initialize" result: protocol version "2024-11-05", empty "tools", "resources" and "prompts"
// capabilities, and the server's name and version.
[[nodiscard]] nlohmann::json initialize_result();

}  // namespace mcp::protocol
