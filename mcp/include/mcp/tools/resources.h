#pragma once

#include <expected>

#include <nlohmann/json.hpp>

#include "mcp/connection/mcp_connection.h"
#include "mcp/protocol/rpc_error.h"
#include "storage/community/community_summary.h"

namespace mcp::tools {

// The "resources/list" result: {"resources": [the "orbelanth://communities" descriptor]}.
[[nodiscard]] nlohmann::json resource_list();

// The "resources/templates/list" result: {"resourceTemplates": [the session graph template]}.
[[nodiscard]] nlohmann::json resource_template_list();

// One community summary as the communities resource writes it: {"id", "level", "text",
// "top_nodes"}; its log range is left out.
[[nodiscard]] nlohmann::json community_summary_json(const storage::community::CommunitySummary& summary);

// The "resources/read" method over its parameters object, in this order:
// 1. "uri" must be a string: ResourceUriRequired;
// 2. the principal must hold Query on its own tenant (a fresh default policy); a refusal is
//    recorded for the endpoint "resources/read" and answered AuditUnavailable when that record
//    failed, else PermissionDenied;
// 3. the URI, byte for byte: "orbelanth://communities" gives {"summaries": [...]}, the tenant's
//    communities computed afresh at the current position (ResourceUnavailable when the view cannot
//    be built); "orbelanth://sessions/" followed by a session id of 1 to 256 bytes (no decoding)
//    gives the caller's session graph (any failure: SessionUnavailable; an empty or longer id:
//    InvalidSessionUri); anything else: UnknownResource.
// The result is {"contents": [{"mimeType": "application/json", "text": the value as compact JSON,
// "uri": the URI as sent}]}. Each failure is also reported to the operator as one warning with its
// reason (report_failed_call). Needs the connection's runtime.
[[nodiscard]] std::expected<nlohmann::json, protocol::RpcErrc> read_resource(const nlohmann::json& params,
                                                                            connection::McpConnection& connection);

}  // namespace mcp::tools
