/*
 * Maps each RpcErrc to the message and numeric code of a JSON-RPC error, and builds the two reply
 * shapes. Several errors share one standard code and differ only in their text. For example,
 * UnknownTool and PermissionDenied both go out as -32602, each with its own message.
 * success_response and error_response both take the id by value and move it into the reply, so a
 * caller done with its id can move it in without a copy.
 */
#include "mcp/protocol/rpc_error.h"

#include <utility>

namespace mcp::protocol {

namespace {
// The five standard JSON-RPC 2.0 error codes; every RpcErrc is sent as one of these.
constexpr std::int64_t kParseError = -32700;
constexpr std::int64_t kInvalidRequest = -32600;
constexpr std::int64_t kMethodNotFound = -32601;
constexpr std::int64_t kInvalidParams = -32602;
constexpr std::int64_t kInternalError = -32603;
}  // namespace

std::string_view text(RpcErrc error) noexcept {
  switch (error) {
    case RpcErrc::ParseError:
      return "Parse error";
    case RpcErrc::InvalidRequest:
      return "Invalid request";
    case RpcErrc::AlreadyInitialized:
      return "Already initialized";
    case RpcErrc::NotInitialized:
      return "Connection is not initialized";
    case RpcErrc::MessageTooLarge:
      return "Message too large";
    case RpcErrc::MethodNotFound:
      return "Method not found";
    case RpcErrc::InvalidParameters:
      return "Invalid parameters";
    case RpcErrc::InvalidInitializationParameters:
      return "Invalid initialization parameters";
    case RpcErrc::ToolNameRequired:
      return "Tool name required";
    case RpcErrc::UnknownTool:
      return "Unknown tool";
    case RpcErrc::InvalidToolArguments:
      return "Invalid tool arguments";
    case RpcErrc::InvalidPromptArguments:
      return "Invalid prompt arguments";
    case RpcErrc::ResourceUriRequired:
      return "Resource URI required";
    case RpcErrc::PermissionDenied:
      return "Permission denied";
    case RpcErrc::AuditUnavailable:
      return "Audit unavailable";
    case RpcErrc::UnknownResource:
      return "Unknown resource";
    case RpcErrc::InvalidSessionUri:
      return "Invalid session URI";
    case RpcErrc::SessionUnavailable:
      return "Session unavailable or permission denied";
    case RpcErrc::ResourceUnavailable:
      return "Resource unavailable";
    case RpcErrc::ResponseTooLarge:
      return "Response too large";
  }
  // Reached only for a value outside the enumeration, such as one cast from an integer.
  return "Invalid request";
}

std::int64_t code(RpcErrc error) noexcept {
  switch (error) {
    case RpcErrc::ParseError:
      return kParseError;
    case RpcErrc::InvalidRequest:
    // Errors about the connection's state or the size of the incoming line count as malformed
    // requests, not as bad parameters.
    case RpcErrc::AlreadyInitialized:
    case RpcErrc::NotInitialized:
    case RpcErrc::MessageTooLarge:
      return kInvalidRequest;
    case RpcErrc::MethodNotFound:
      return kMethodNotFound;
    case RpcErrc::InvalidParameters:
    case RpcErrc::InvalidInitializationParameters:
    case RpcErrc::ToolNameRequired:
    case RpcErrc::UnknownTool:
    case RpcErrc::InvalidToolArguments:
    case RpcErrc::InvalidPromptArguments:
    case RpcErrc::ResourceUriRequired:
    // Permission, audit and session failures also go out as invalid parameters, so a client can
    // tell them apart only by the message.
    case RpcErrc::PermissionDenied:
    case RpcErrc::AuditUnavailable:
    case RpcErrc::UnknownResource:
    case RpcErrc::InvalidSessionUri:
    case RpcErrc::SessionUnavailable:
      return kInvalidParams;
    // Failures on the server's side of a well-formed request: a resource that could not be
    // produced, or a reply over the size limit.
    case RpcErrc::ResourceUnavailable:
    case RpcErrc::ResponseTooLarge:
      return kInternalError;
  }
  // An out-of-range value goes out as an internal error.
  return kInternalError;
}

// Members are assigned one by one: an initializer list would copy the result.
nlohmann::json success_response(nlohmann::json id, nlohmann::json result) {
  nlohmann::json response = nlohmann::json::object();
  response["jsonrpc"] = "2.0";
  response["id"] = std::move(id);
  response["result"] = std::move(result);
  return response;
}

// The error object carries only code and message, with no data member.
nlohmann::json error_response(nlohmann::json id, std::int64_t code, std::string_view message) {
  nlohmann::json error = nlohmann::json::object();
  error["code"] = code;
  error["message"] = message;
  nlohmann::json response = nlohmann::json::object();
  response["jsonrpc"] = "2.0";
  response["id"] = std::move(id);
  response["error"] = std::move(error);
  return response;
}

nlohmann::json error_response(nlohmann::json id, RpcErrc error) {
  return error_response(std::move(id), code(error), text(error));
}

}  // namespace mcp::protocol
