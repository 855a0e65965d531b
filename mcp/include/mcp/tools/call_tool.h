#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mcp/connection/mcp_connection.h"
#include "mcp/protocol/rpc_error.h"
#include "mcp/tools/tool_outcome.h"

namespace mcp::tools {

// Runs the listed tool `name` for the connection with the arguments object. Borrows all three for
// the call only.
using ToolRunner =
    std::function<ToolOutcome(std::string_view name, connection::McpConnection& connection, const nlohmann::json& arguments)>;

// The "tools/call" method over its parameters object: "name" must be a string (else
// ToolNameRequired) naming a tool of the catalogue (else UnknownTool); "arguments" may be missing
// (an empty object) or an object (else InvalidToolArguments). Then `run` runs the tool, and the
// result is {"content": [{"type": "text", "text": T}], "isError": B}: T is the tool's value as
// compact JSON and B false, or T its failure text and B true. A tool failure is never an error here;
// it is reported to the operator as one warning with its reason (report_failed_call).
[[nodiscard]] std::expected<nlohmann::json, protocol::RpcErrc> call_tool(const nlohmann::json& params,
                                                                        connection::McpConnection& connection,
                                                                        const ToolRunner& run);

// The result object of a tool call that yielded `outcome`.
[[nodiscard]] nlohmann::json tool_result(const ToolOutcome& outcome);

// `value` as compact JSON text with object keys in byte order and floats in their shortest form
// (0.6000000238418579, 1.0, 1e-7). Bytes of strings that are not valid UTF-8 become U+FFFD;
// never throws.
[[nodiscard]] std::string compact_json(const nlohmann::json& value);

}  // namespace mcp::tools
