/*
 * Turns one decoded JSON-RPC message into the reply to send, or into nothing for a notification.
 * handle_message checks the envelope: it must be an object, jsonrpc must be "2.0", method must be
 * a string, and any id must be null, a number or a string. It then either passes a notification to
 * notify or passes the params object to route, which picks the handler by method name. The
 * connection moves from New to InitializeAnswered on a valid initialize, and to Initialized only
 * on the initialized notification. Until then, route refuses every method but ping and initialize.
 */
#include "mcp/protocol/dispatcher.h"

#include <string>
#include <utility>

#include "mcp/protocol/prompts.h"
#include "mcp/tools/resources.h"
#include "mcp/tools/tool_catalogue.h"
#include "mcp/tools/tool_executor.h"

namespace mcp::protocol {

namespace {

using connection::ConnectionState;
using nlohmann::json;

// An id of true, an array or an object fails this test, and handle_message then refuses the whole
// request as invalid with a null id.
bool is_id(const json& value) { return value.is_null() || value.is_number() || value.is_string(); }

bool is_string_member(const json& object, const char* name) {
  const auto member = object.find(name);
  return member != object.end() && member->is_string();
}

// Each required field is checked only for presence and type, so any protocolVersion string is
// accepted, not just the one the server announces.
bool valid_initialize_params(const json& params) {
  if (!is_string_member(params, "protocolVersion")) return false;
  const auto capabilities = params.find("capabilities");
  if (capabilities == params.end() || !capabilities->is_object()) return false;
  const auto client = params.find("clientInfo");
  return client != params.end() && client->is_object() && is_string_member(*client, "name") &&
         is_string_member(*client, "version");
}

std::expected<json, RpcErrc> initialize(const json& params, connection::McpConnection& connection) {
  // The state is checked before the parameters: a repeated "initialize" is refused as such.
  if (connection.state != ConnectionState::New) return std::unexpected(RpcErrc::AlreadyInitialized);
  if (!valid_initialize_params(params)) return std::unexpected(RpcErrc::InvalidInitializationParameters);
  // The state stops short of Initialized, so a request sent before the client's initialized
  // notification is still refused as NotInitialized.
  connection.state = ConnectionState::InitializeAnswered;
  return initialize_result();
}

std::expected<json, RpcErrc> route(const std::string& method, const json& params,
                                   connection::McpConnection& connection, const Services& services) {
  // ping is answered in every state, even before initialize.
  if (method == "ping") return json::object();
  if (method == "initialize") return initialize(params, connection);
  if (connection.state != ConnectionState::Initialized) return std::unexpected(RpcErrc::NotInitialized);
  if (method == "tools/list") return json{{"tools", tools::tool_list()}};
  if (method == "tools/call") return tools::call_tool(params, connection, services.run_tool);
  if (method == "prompts/list") return prompt_list();
  if (method == "prompts/get") return get_prompt(params);
  if (method == "resources/list") return tools::resource_list();
  if (method == "resources/templates/list") return tools::resource_template_list();
  if (method == "resources/read") return services.read_resource(params, connection);
  return std::unexpected(RpcErrc::MethodNotFound);
}

// Notifications are never answered, so an unknown one, or an initialized notification in any state
// but InitializeAnswered, is dropped without a trace.
void notify(const std::string& method, connection::McpConnection& connection) {
  if (method == "notifications/initialized" && connection.state == ConnectionState::InitializeAnswered) {
    connection.state = ConnectionState::Initialized;
  }
}

}  // namespace

Services server_services() {
  return Services{.run_tool = tools::dispatch_tool, .read_resource = tools::read_resource};
}

json initialize_result() {
  json capabilities{{"tools", json::object()}, {"resources", json::object()}, {"prompts", json::object()}};
  return json{{"protocolVersion", "2024-11-05"},
              {"capabilities", std::move(capabilities)},
              {"serverInfo", json{{"name", "orbelanth-mcp"}, {"version", "0.3.0"}}}};
}

std::optional<json> handle_message(const json& message, connection::McpConnection& connection,
                                   const Services& services) {
  // The id is taken before the envelope is checked, so an error reply to a malformed but
  // identifiable request still carries that id; a missing or badly typed id stays null.
  json id = nullptr;
  if (message.is_object()) {
    if (const auto given = message.find("id"); given != message.end() && is_id(*given)) id = *given;
  }
  if (!message.is_object()) return error_response(std::move(id), RpcErrc::InvalidRequest);
  const auto version = message.find("jsonrpc");
  if (version == message.end() || *version != "2.0") return error_response(std::move(id), RpcErrc::InvalidRequest);
  const auto method = message.find("method");
  if (method == message.end() || !method->is_string()) return error_response(std::move(id), RpcErrc::InvalidRequest);
  const auto given_id = message.find("id");
  if (given_id != message.end() && !is_id(*given_id)) return error_response(std::move(id), RpcErrc::InvalidRequest);
  const auto& method_name = method->get_ref<const std::string&>();
  // A request without an id is a notification: it may change state but gets no reply, even when
  // its method is unknown.
  if (given_id == message.end()) {
    notify(method_name, connection);
    return std::nullopt;
  }

  // A missing params is read as an empty object, so handlers can look members up without a null
  // check; params given as an array is refused rather than read by position.
  static const json kNoParams = json::object();
  const json* params = &kNoParams;
  if (const auto given = message.find("params"); given != message.end()) {
    if (!given->is_object()) return error_response(std::move(id), RpcErrc::InvalidParameters);
    params = &*given;
  }
  auto result = route(method_name, *params, connection, services);
  if (!result) return error_response(std::move(id), result.error());
  return success_response(std::move(id), std::move(*result));
}

}  // namespace mcp::protocol
