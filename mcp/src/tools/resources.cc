/*
 * Serves the resource endpoints. resource_list and resource_template_list return fixed
 * descriptors. read_resource takes the "uri" parameter and passes it to read_uri, which first
 * authorizes a Query under the default policy for the caller's tenant and then picks a reader by
 * URI. The communities URI yields the tenant's community summaries. A URI under the sessions
 * prefix is read through session_read, using the rest of the URI as the session id. The chosen
 * value is wrapped as compact JSON text in a single contents entry, and a failure is reported as a
 * failed resource call and returned as an RPC error code.
 */
#include "mcp/tools/resources.h"

#include <string>
#include <string_view>
#include <utility>

#include "core/access/access_policy.h"
#include "mcp/tools/call_tool.h"
#include "mcp/tools/failure_report.h"
#include "mcp/tools/session_tools.h"
#include "runtime/runtime.h"

namespace mcp::tools {

using nlohmann::json;
using protocol::RpcErrc;

namespace {

constexpr std::string_view kCommunitiesUri = "orbelanth://communities";
constexpr std::string_view kSessionsPrefix = "orbelanth://sessions/";
constexpr std::string_view kReadEndpoint = "resources/read";

// Any runtime failure to list the tenant's summaries becomes ResourceUnavailable. On success the
// result is {"summaries": [...]} in the order the runtime returned them.
std::expected<json, RpcErrc> communities_value(connection::McpConnection& connection) {
  auto summaries = connection.runtime->current_communities(connection.principal.tenant);
  if (!summaries) return std::unexpected(RpcErrc::ResourceUnavailable);
  json list = json::array();
  for (const auto& summary : *summaries) list.push_back(community_summary_json(summary));
  json value = json::object();
  value["summaries"] = std::move(list);
  return value;
}

// The caller must already have matched kSessionsPrefix, because the id is everything after it. For
// example, a URI that ends right at the prefix gives an empty id and so InvalidSessionUri. The
// length bound is the same one session_id_argument applies to tool arguments.
std::expected<json, RpcErrc> session_value(connection::McpConnection& connection, std::string_view uri) {
  const std::string_view session_id = uri.substr(kSessionsPrefix.size());
  if (session_id.empty() || session_id.size() > kMaxSessionIdBytes) {
    return std::unexpected(RpcErrc::InvalidSessionUri);
  }
  auto session = session_read(connection, session_id);
  // session_read's error text is discarded here, so access denial, a missing session and an audit
  // failure all surface as SessionUnavailable.
  if (!session) return std::unexpected(RpcErrc::SessionUnavailable);
  return std::move(*session);
}

}  // namespace

json resource_list() {
  // This literal repeats kCommunitiesUri, and read_uri matches on that constant, so the two must
  // stay equal for the listed resource to be readable.
  json communities{{"uri", "orbelanth://communities"},
                   {"name", "Tenant community summaries"},
                   {"mimeType", "application/json"}};
  return json{{"resources", json::array({std::move(communities)})}};
}

// Session graphs are not listed one by one; clients build their URI from this template.
json resource_template_list() {
  json sessions{{"uriTemplate", "orbelanth://sessions/{session_id}"},
                {"name", "Owned session graph"},
                {"mimeType", "application/json"}};
  return json{{"resourceTemplates", json::array({std::move(sessions)})}};
}

json community_summary_json(const storage::community::CommunitySummary& summary) {
  json out = json::object();
  out["id"] = summary.id;
  out["level"] = summary.level;
  out["top_nodes"] = summary.top_nodes;
  out["text"] = summary.text;
  return out;
}

}  // namespace mcp::tools

namespace mcp::tools {

namespace {

// Read authorization is checked before the URI is even matched, so a denied caller learns nothing
// about which URIs exist.
std::expected<json, RpcErrc> read_uri(const std::string& uri, connection::McpConnection& connection) {

  const auto policy = core::access::AccessPolicy::default_policy();
  const core::access::ResourceContext resource{.tenant = connection.principal.tenant};
  if (!policy.authorize(connection.principal, core::access::Action::Query, resource)) {
    // The denial is audited first. If the audit record cannot be written, AuditUnavailable is
    // returned in place of PermissionDenied.
    if (audit_denied(connection, kReadEndpoint)) return std::unexpected(RpcErrc::AuditUnavailable);
    return std::unexpected(RpcErrc::PermissionDenied);
  }

  // This starts as UnknownResource, so a URI that matches neither branch below is returned with
  // that code.
  std::expected<json, RpcErrc> value = std::unexpected(RpcErrc::UnknownResource);
  if (uri == kCommunitiesUri) {
    value = communities_value(connection);
  } else if (std::string_view(uri).starts_with(kSessionsPrefix)) {
    value = session_value(connection, uri);
  }
  if (!value) return std::unexpected(value.error());

  json content = json::object();
  content["uri"] = uri;
  content["mimeType"] = "application/json";
  // The value is embedded as a JSON string, not as a nested object, so clients parse the text
  // member a second time.
  content["text"] = compact_json(*value);
  json result = json::object();
  result["contents"] = json::array();
  result["contents"].push_back(std::move(content));
  return result;
}

}  // namespace

std::expected<json, RpcErrc> read_resource(const json& params, connection::McpConnection& connection) {
  const auto uri_member = params.find("uri");
  // A missing or non-string "uri" is refused before any call report is begun.
  if (uri_member == params.end() || !uri_member->is_string()) return std::unexpected(RpcErrc::ResourceUriRequired);
  const std::string& uri = uri_member->get_ref<const std::string&>();
  begin_call_report();
  auto result = read_uri(uri, connection);
  // Only failures are reported, with the URI and the error's text. The result is returned
  // unchanged either way.
  if (!result) report_failed_call(CallKind::Resource, uri, protocol::text(result.error()));
  return result;
}

}  // namespace mcp::tools
