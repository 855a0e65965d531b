#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "core/access/access_policy.h"
#include "mcp/connection/mcp_connection.h"
#include "mcp/tools/tool_outcome.h"

namespace mcp::tools {

// The result of an ingest or a session write: {"node_ids": [...], "snapshot_id": "..."}, keys in
// byte order.
[[nodiscard]] nlohmann::json ingest_result(std::span<const std::uint64_t> node_ids, std::string snapshot_id);

// The "orbelanth_query" tool: reads the arguments as a query request (kInvalidQueryArguments),
// runs it through the query engine's authorized entry as the connection's principal under
// `policy` and `resource` (any error, a refusal included: kQueryFailed; the engine audits the
// detail) and answers the response's JSON form.
[[nodiscard]] ToolOutcome query_tool(connection::McpConnection& connection, const nlohmann::json& arguments,
                                     const core::access::AccessPolicy& policy,
                                     const core::access::ResourceContext& resource);

// The "orbelanth_ingest" tool: reads the document from `arguments` (flat or tagged shape; a fault
// gives the reader's text), ingests it into the main graph as the connection's principal under
// `policy` and `resource` (a refusal or any ingest failure: kIngestionFailed; the processor
// audits the detail), then reads the current snapshot id. Uses the connection's runtime.
[[nodiscard]] ToolOutcome ingest_tool(connection::McpConnection& connection, const nlohmann::json& arguments,
                                      const core::access::AccessPolicy& policy,
                                      const core::access::ResourceContext& resource);

}  // namespace mcp::tools
