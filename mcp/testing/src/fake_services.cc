/*
 * Test services that need no runtime, so that protocol and line-handling code can be driven
 * without storage.
 */
#include "mcp/testing/fake_services.h"

#include <string>

namespace mcp::testing {

protocol::Services fake_services() {
  protocol::Services services;
  services.run_tool = [](std::string_view name, connection::McpConnection&,
                         const nlohmann::json& arguments) -> tools::ToolOutcome {
    // Only a string "fail" member triggers failure; a "fail" of any other type is echoed back like
    // an ordinary call.
    if (const auto fail = arguments.find("fail"); fail != arguments.end() && fail->is_string()) {
      return std::unexpected(fail->get<std::string>());
    }
    return nlohmann::json{{"tool", name}, {"arguments", arguments}};
  };
  services.read_resource = [](const nlohmann::json& params,
                              connection::McpConnection&) -> std::expected<nlohmann::json, protocol::RpcErrc> {
    return nlohmann::json{{"contents", nlohmann::json::array({params})}};
  };
  return services;
}

connection::McpConnection connection_in(connection::ConnectionState state) {
  // The connection is created with no runtime. Its state is set after creation, so tests can start
  // in any handshake state.
  auto connection = connection::McpConnection::create(core::access::Principal("agent", "acme"), nullptr);
  connection.state = state;
  return connection;
}

}  // namespace mcp::testing
