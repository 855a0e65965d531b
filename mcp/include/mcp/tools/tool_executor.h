#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "mcp/connection/mcp_connection.h"
#include "mcp/tools/tool_outcome.h"

namespace mcp::tools {

// Runs the tool `name` (compared byte for byte, case-sensitive, over the whole name) for the
// connection with the arguments object: "orbelanth_query", "orbelanth_ingest",
// "orbelanth_session_write", "orbelanth_session_read"; any other name: kUnknownTool. Every call
// gets a fresh default access policy and a resource context of the principal's tenant with no
// required attributes or clearance, built before the name is looked at. Borrows all three for the
// call.
[[nodiscard]] ToolOutcome dispatch_tool(std::string_view name, connection::McpConnection& connection,
                                        const nlohmann::json& arguments);

}  // namespace mcp::tools
