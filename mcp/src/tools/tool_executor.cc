/*
 * Routes a tool call by its exact name to one of the four handlers. Each handler receives the
 * default access policy and a resource scoped to the caller's own tenant. Any other name yields
 * kUnknownTool.
 */
#include "mcp/tools/tool_executor.h"

#include "core/access/access_policy.h"
#include "mcp/tools/query_tools.h"
#include "mcp/tools/session_tools.h"

namespace mcp::tools {

ToolOutcome dispatch_tool(std::string_view name, connection::McpConnection& connection,
                          const nlohmann::json& arguments) {
  // The policy and resource are built on every call, so handlers never see a caller-chosen tenant.
  const core::access::AccessPolicy policy = core::access::AccessPolicy::default_policy();
  const core::access::ResourceContext resource{.tenant = connection.principal.tenant};

  if (name == "orbelanth_query") return query_tool(connection, arguments, policy, resource);
  if (name == "orbelanth_ingest") return ingest_tool(connection, arguments, policy, resource);
  if (name == "orbelanth_session_write") return session_write_tool(connection, arguments, policy, resource);
  if (name == "orbelanth_session_read") return session_read_tool(connection, arguments, policy, resource);
  return tool_error(kUnknownTool);
}

}  // namespace mcp::tools
