#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mcp::protocol {

// Every JSON-RPC error the server answers with. Each has a fixed code and a fixed message; no
// error carries more detail.
enum class RpcErrc : std::uint8_t {
  ParseError = 1,                   // -32700 "Parse error"
  InvalidRequest,                   // -32600 "Invalid request"
  AlreadyInitialized,               // -32600 "Already initialized"
  NotInitialized,                   // -32600 "Connection is not initialized"
  MessageTooLarge,                  // -32600 "Message too large"
  MethodNotFound,                   // -32601 "Method not found"
  InvalidParameters,                // -32602 "Invalid parameters"
  InvalidInitializationParameters,  // -32602 "Invalid initialization parameters"
  ToolNameRequired,                 // -32602 "Tool name required"
  UnknownTool,                      // -32602 "Unknown tool"
  InvalidToolArguments,             // -32602 "Invalid tool arguments"
  InvalidPromptArguments,           // -32602 "Invalid prompt arguments"
  ResourceUriRequired,              // -32602 "Resource URI required"
  PermissionDenied,                 // -32602 "Permission denied"
  AuditUnavailable,                 // -32602 "Audit unavailable"
  UnknownResource,                  // -32602 "Unknown resource"
  InvalidSessionUri,                // -32602 "Invalid session URI"
  SessionUnavailable,               // -32602 "Session unavailable or permission denied"
  ResourceUnavailable,              // -32603 "Resource unavailable"
  ResponseTooLarge,                 // -32603 "Response too large"
};

// The error's "message" text.
std::string_view text(RpcErrc error) noexcept;
// The error's JSON-RPC "code".
std::int64_t code(RpcErrc error) noexcept;

// {"id": id, "jsonrpc": "2.0", "result": result}.
[[nodiscard]] nlohmann::json success_response(nlohmann::json id, nlohmann::json result);
// {"error": {"code": code, "message": message}, "id": id, "jsonrpc": "2.0"}.
[[nodiscard]] nlohmann::json error_response(nlohmann::json id, std::int64_t code, std::string_view message);
// The same with the error's fixed code and message.
[[nodiscard]] nlohmann::json error_response(nlohmann::json id, RpcErrc error);

}  // namespace mcp::protocol
