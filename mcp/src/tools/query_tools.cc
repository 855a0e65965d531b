#include "mcp/tools/query_tools.h"

#include <utility>

#include "mcp/tools/document_request.h"
#include "runtime/runtime.h"

namespace mcp::tools {

nlohmann::json ingest_result(std::span<const std::uint64_t> node_ids, std::string snapshot_id) {
  nlohmann::json result = nlohmann::json::object();
  result["node_ids"] = nlohmann::json::array();
  for (const std::uint64_t id : node_ids) result["node_ids"].push_back(id);
  result["snapshot_id"] = std::move(snapshot_id);
  return result;
}

ToolOutcome query_tool(connection::McpConnection& connection, const nlohmann::json& arguments,
                       const core::access::AccessPolicy& policy, const core::access::ResourceContext& resource) {
  auto request = query::language::QueryRequest::from_json_value(arguments);
  if (!request) return tool_error(kInvalidQueryArguments);
  auto response =
      connection.runtime->query.execute_authorized(connection.principal, policy, resource, std::move(*request));
  if (!response) return tool_error(kQueryFailed);
  // The JSON form cannot fail to build; strings that are not UTF-8 are repaired when the result
  // is written as text, so kResponseEncodingFailed has no cause here.
  return response->to_json_value();
}

ToolOutcome ingest_tool(connection::McpConnection& connection, const nlohmann::json& arguments,
                        const core::access::AccessPolicy& policy, const core::access::ResourceContext& resource) {
  auto request = parse_document_request(arguments);
  if (!request) return tool_error(text(request.error()));
  runtime::Runtime& rt = *connection.runtime;
  auto ids = rt.ingestion.ingest_as(std::move(*request), connection.principal, policy, resource);
  if (!ids) return tool_error(kIngestionFailed);
  // Read after the ingest returned: it may lie past the ingest's own commit.
  return ingest_result(*ids, rt.repository->current_snapshot_id());
}

}  // namespace mcp::tools
