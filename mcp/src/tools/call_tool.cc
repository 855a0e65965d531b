/*
 * Checks a tools/call request and runs the named tool. call_tool requires a string name found in
 * the catalogue, and takes arguments as an object, or an empty object when absent. It then clears
 * the last recorded audit event, runs the tool and logs any failure with report_failed_call. The
 * outcome is always wrapped by tool_result as one text item, so a tool failure reaches the client
 * as a normal result with isError set, not as a JSON-RPC error.
 */
#include "mcp/tools/call_tool.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/json/json_text.h"
#include "mcp/tools/failure_report.h"
#include "mcp/tools/tool_catalogue.h"

namespace mcp::tools {

std::string compact_json(const nlohmann::json& value) { return core::json::write_compact(value); }

nlohmann::json tool_result(const ToolOutcome& outcome) {
  nlohmann::json item = nlohmann::json::object();
  item["type"] = "text";
  // A successful outcome is serialized compactly into the text; a failed one puts its message
  // there as it stands.
  item["text"] = outcome ? compact_json(*outcome) : outcome.error();
  nlohmann::json result = nlohmann::json::object();
  result["content"] = nlohmann::json::array();
  result["content"].push_back(std::move(item));
  result["isError"] = !outcome.has_value();
  return result;
}

std::expected<nlohmann::json, protocol::RpcErrc> call_tool(const nlohmann::json& params,
                                                           connection::McpConnection& connection,
                                                           const ToolRunner& run) {
  const auto name = params.find("name");
  if (name == params.end() || !name->is_string()) return std::unexpected(protocol::RpcErrc::ToolNameRequired);
  const auto& tool_name = name->get_ref<const std::string&>();

  // The catalogue is fixed for the life of the process, so its names are read from it once rather
  // than building every schema again on each call.
  static const std::vector<std::string> kListed = [] {
    std::vector<std::string> names;
    for (const auto& descriptor : tool_list()) names.push_back(descriptor["name"].get<std::string>());
    return names;
  }();
  // Names are compared exactly, so a name differing only in case gives UnknownTool.
  if (std::find(kListed.begin(), kListed.end(), tool_name) == kListed.end()) {
    return std::unexpected(protocol::RpcErrc::UnknownTool);
  }

  static const nlohmann::json kNoArguments = nlohmann::json::object();
  const nlohmann::json* arguments = &kNoArguments;
  if (const auto given = params.find("arguments"); given != params.end()) {
    if (!given->is_object()) return std::unexpected(protocol::RpcErrc::InvalidToolArguments);
    arguments = &*given;
  }
  // Clearing the recorded event first means report_failed_call sees only an event this call
  // recorded, never one left over from an earlier call.
  begin_call_report();
  const ToolOutcome outcome = run(tool_name, connection, *arguments);
  if (!outcome) report_failed_call(CallKind::Tool, tool_name, outcome.error());
  return tool_result(outcome);
}

}  // namespace mcp::tools
