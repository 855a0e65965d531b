/*
 * Implements the session write and session read tools, plus the audit helpers that resources.cc
 * also uses. A write parses a document request and a session id, then checks the request for
 * working memory. That check covers media type, UTF-8, content and metadata sizes, and gives the
 * number of bytes to book: the length of the request's JSON text. The write then reserves that
 * amount in the connection's budget, ingests into the session, commits the reservation to the
 * session's expiry when the caller owns the session, and returns the new ids and snapshot. A read
 * authorizes, fetches the caller's session, and drops nodes whose retention time has passed. It
 * keeps only edges whose two ends both survive, and emits everything in sorted order.
 */
#include "mcp/tools/session_tools.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_set>
#include <utility>

#include "core/audit/audit_event.h"
#include "core/text/decimal.h"
#include "core/text/utf8.h"
#include "ingestion/extract/content_kind.h"
#include "mcp/budget/working_memory_budget.h"
#include "mcp/tools/document_request.h"
#include "mcp/tools/query_tools.h"
#include "runtime/runtime.h"

namespace mcp::tools {

namespace {

using core::model::FileRequest;
using core::model::IngestionRequest;
using core::model::TextRequest;

// A node property holding a Unix time in decimal seconds; the node is hidden once the clock
// reaches it.
constexpr std::string_view kRetentionKey = "retention_until_unix";

// Only the text, JSON, image and audio families are accepted for file bodies. Any other base type
// is refused by validate_working_memory as kDocumentsNotAccepted.
bool accepted_media_type(std::string_view mime_type) {
  const std::string base = ingestion::extract::media_type_base(mime_type);
  return base.starts_with("text/") || base == "application/json" || base.starts_with("image/") ||
         base.starts_with("audio/");
}

// An absent optional counts as valid; only a present value is checked.
bool valid_optional(const std::optional<std::string>& text) { return !text || core::text::is_valid_utf8(*text); }

// Whether every text of the request other than its metadata could be written as JSON.
bool texts_are_utf8(const IngestionRequest& request) {
  if (!valid_optional(request.idempotency_key()) || !valid_optional(request.model_id()) ||
      !valid_optional(request.embedding_model_id()) || !valid_optional(request.extraction_model_id())) {
    return false;
  }
  // A text body is judged by its content. Otherwise the body is read as a file, and only its
  // filename and media type are checked, because its content is raw bytes.
  if (const auto* text = std::get_if<TextRequest>(&request.body)) return core::text::is_valid_utf8(text->content);
  const auto& file = std::get<FileRequest>(request.body);
  return core::text::is_valid_utf8(file.filename) && core::text::is_valid_utf8(file.mime_type);
}

std::uint64_t unix_now() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before the epoch is clamped to 0 rather than wrapped into a huge unsigned value.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

nlohmann::json properties_json(const core::model::StringMap& properties) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, value] : properties) out[key] = value;
  return out;
}

// The caller as subject and tenant, passed to the repository so that session reads and expiry
// lookups only succeed for the owner.
storage::session::SessionOwner owner_of(const connection::McpConnection& connection) {
  return {connection.principal.subject, connection.principal.tenant};
}

}  // namespace

// A session id must be a JSON string of 1 to kMaxSessionIdBytes bytes. Any other shape gives the
// same kInvalidSessionId text.
std::expected<std::string, std::string_view> session_id_argument(const nlohmann::json& arguments) {
  const auto it = arguments.find("session_id");
  if (it == arguments.end() || !it->is_string()) return std::unexpected(kInvalidSessionId);
  const auto& id = it->get_ref<const std::string&>();
  if (id.empty() || id.size() > kMaxSessionIdBytes) return std::unexpected(kInvalidSessionId);
  return id;
}

// Checks run in a fixed order, so the first failing rule picks the error: media type, metadata
// UTF-8, sizes, then the remaining texts. On success it returns the number of bytes to reserve.
std::expected<std::uint64_t, std::string_view> validate_working_memory(const IngestionRequest& request) {
  std::uint64_t size = 0;
  if (const auto* text = std::get_if<TextRequest>(&request.body)) {
    // Content size is counted in raw bytes for both body kinds.
    size = text->content.size();
  } else {
    const auto& file = std::get<FileRequest>(request.body);
    if (!accepted_media_type(file.mime_type)) return std::unexpected(kDocumentsNotAccepted);
    size = file.content.size();
  }

  // Metadata must be UTF-8 before the dump below is taken, since nlohmann's dump throws on invalid
  // UTF-8 by default.
  for (const auto& [key, value] : request.metadata()) {
    if (!core::text::is_valid_utf8(key) || !core::text::is_valid_utf8(value)) return std::unexpected(kInvalidMetadata);
  }
  // Metadata is measured as its dumped JSON object, quotes and separators included. For example,
  // {"a": "b"} dumps to {"a":"b"}, which is 9 bytes.
  const std::size_t metadata_bytes = properties_json(request.metadata()).dump().size();
  if (size > kMaxWorkingMemoryContentBytes || metadata_bytes > kMaxWorkingMemoryMetadataBytes) {
    return std::unexpected(kWriteTooLarge);
  }
  // The writer replaces what is not UTF-8; a strict one would refuse it, so it is refused here
  // rather than booked at a length that is not the request's own.
  if (!texts_are_utf8(request)) return std::unexpected(kInvalidPayload);
  // The booked amount is the whole JSON text of the request, not just the content, so it exceeds
  // the content size by the field names, metadata and escaping.
  return request.to_json_text().size();
}

ToolOutcome session_write(connection::McpConnection& connection, std::string session_id, IngestionRequest request,
                          const core::access::AccessPolicy& policy, const core::access::ResourceContext& resource) {
  // Validation happens before reserving, so a refused request books nothing.
  const auto bytes = validate_working_memory(request);
  if (!bytes) return tool_error(bytes.error());

  runtime::Runtime& rt = *connection.runtime;
  // The budget is keyed per tenant, subject and session, so different sessions of one caller are
  // counted separately.
  auto reservation = connection.budget->reserve(
      *rt.repository, budget::WorkingMemoryKey{connection.principal.tenant, connection.principal.subject, session_id},
      *bytes);
  if (!reservation) return tool_error(reservation.error());

  // The reservation is held across the ingest, so concurrent writes see these bytes as already
  // taken.
  auto ingested = rt.ingestion.ingest_into_session_as(std::move(request), session_id, connection.principal, policy,
                                                      resource);

  // The booking follows the session, not the ingest: a session of the caller keeps it until its
  // expiry; without one (or with another owner's) it goes back when the reservation is dropped.
  const storage::session::SessionOwner owner = owner_of(connection);
  // Expiry is looked up only after the ingest, so a session that this ingest created is found. A
  // lookup error, or no expiry, leaves the reservation uncommitted.
  const auto expiry = rt.repository->session_expiry(session_id, &owner);
  if (expiry && expiry->has_value()) {
    // A commit failure is returned in place of the ingest's result, even when the ingest
    // succeeded.
    if (auto committed = std::move(*reservation).commit(**expiry); !committed) return tool_error(committed.error());
  }

  // Ingest failure is checked only after the commit step, so a failed ingest into an existing
  // owned session still keeps its booking.
  if (!ingested) return tool_error(kIngestionFailed);
  return ingest_result(*ingested, rt.repository->current_snapshot_id());
}

ToolOutcome session_write_tool(connection::McpConnection& connection, const nlohmann::json& arguments,
                               const core::access::AccessPolicy& policy, const core::access::ResourceContext& resource) {
  // The document request is parsed before the session id, so a malformed request is reported even
  // when the session id is also bad.
  auto request = parse_document_request(arguments);
  if (!request) return tool_error(text(request.error()));
  auto session_id = session_id_argument(arguments);
  if (!session_id) return tool_error(session_id.error());
  return session_write(connection, std::move(*session_id), std::move(*request), policy, resource);
}

// Records a denied Query carrying the endpoint name. It returns an error text only when the audit
// sink refuses the record. A connection without an audit sink records nothing and reports no
// error.
std::optional<std::string_view> audit_denied(connection::McpConnection& connection, std::string_view endpoint) {
  if (!connection.audit) return std::nullopt;
  core::audit::AuditEvent event(core::audit::AuditOperation::Query, core::audit::AuditOutcome::Denied);
  event.actor = connection.principal.subject;
  event.tenant = connection.principal.tenant;
  event.metadata.insert_or_assign("endpoint", std::string(endpoint));
  if (!connection.audit->record(std::move(event))) return kAuditUnavailable;
  return std::nullopt;
}

std::optional<std::string_view> deny_with_audit(const std::expected<void, core::access::AccessError>& check,
                                                connection::McpConnection& connection) {
  // A passed check needs no audit. A failed one yields kAuditUnavailable if recording fails, and
  // kPermissionDenied otherwise.
  if (check) return std::nullopt;
  if (audit_denied(connection, kSessionReadEndpoint)) return kAuditUnavailable;
  return kPermissionDenied;
}

// A missing or unparseable retention value keeps the node. Otherwise the node is live strictly
// before its time: with until 100, it is live at now 99 and hidden at now 100.
bool retention_live(std::uint64_t now, const core::model::Node& node) {
  const auto it = node.properties.find(kRetentionKey);
  if (it == node.properties.end()) return true;
  const std::optional<std::uint64_t> until = core::text::parse_unsigned_decimal(it->second);
  return !until || now < *until;
}

std::vector<core::model::Node> live_session_items(const storage::session::Session& session, std::uint64_t now) {
  std::vector<core::model::Node> kept;
  for (const auto& [id, node] : session.nodes) {
    if (retention_live(now, node)) kept.push_back(node);
  }
  // Nodes are copied out of the session map and sorted by id, so output order does not depend on
  // the map's iteration order.
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return kept;
}

std::vector<core::model::Edge> edges_within(const storage::session::Session& session,
                                            const std::vector<core::model::Node>& kept) {
  std::unordered_set<std::uint64_t> ids;
  for (const auto& node : kept) ids.insert(node.id);
  std::vector<core::model::Edge> edges;
  for (const auto& edge : session.edges) {
    // An edge is kept only if both of its ends survived retention, so no edge points at a hidden
    // node.
    if (ids.contains(edge.source) && ids.contains(edge.target)) edges.push_back(edge);
  }
  // The sort is stable, so edges that agree on source, target and relation keep their order from
  // the session.
  std::stable_sort(edges.begin(), edges.end(), [](const auto& a, const auto& b) {
    if (a.source != b.source) return a.source < b.source;
    if (a.target != b.target) return a.target < b.target;
    return a.relation < b.relation;
  });
  return edges;
}

nlohmann::json session_node_json(const core::model::Node& node) {
  nlohmann::json out = nlohmann::json::object();
  out["data"] = node.text;
  out["id"] = node.id;
  out["metadata"] = properties_json(node.properties);
  return out;
}

nlohmann::json session_edge_json(const core::model::Edge& edge) {
  nlohmann::json out = nlohmann::json::object();
  out["metadata"] = properties_json(edge.properties);
  out["relation"] = edge.relation;
  out["source"] = edge.source;
  out["target"] = edge.target;
  // JSON numbers cannot hold NaN or infinity, so a non-finite weight is written as null.
  if (std::isfinite(edge.weight)) {
    out["weight"] = static_cast<double>(edge.weight);
  } else {
    out["weight"] = nullptr;
  }
  return out;
}

ToolOutcome session_read(connection::McpConnection& connection, std::string_view session_id) {
  const storage::session::SessionOwner owner = owner_of(connection);
  auto read = connection.runtime->repository->read_session(session_id, &owner);
  // An error from read_session means the owner check refused the caller. That denial is audited
  // exactly like a policy denial.
  if (!read) {
    // The owner check is the read's only failure.
    if (audit_denied(connection, kSessionReadEndpoint)) return tool_error(kAuditUnavailable);
    return tool_error(kSessionAccessDenied);
  }
  // A session that is absent or expired is reported as not found, separately from an access
  // denial.
  if (!read->has_value()) return tool_error(kSessionNotFound);

  const storage::session::Session& session = **read;
  // The clock is read once, so every node is judged against the same instant.
  const std::vector<core::model::Node> nodes = live_session_items(session, unix_now());
  const std::vector<core::model::Edge> edges = edges_within(session, nodes);
  nlohmann::json result = nlohmann::json::object();
  result["edges"] = nlohmann::json::array();
  for (const auto& edge : edges) result["edges"].push_back(session_edge_json(edge));
  result["nodes"] = nlohmann::json::array();
  for (const auto& node : nodes) result["nodes"].push_back(session_node_json(node));
  result["session_id"] = std::string(session_id);
  return result;
}

ToolOutcome session_read_tool(connection::McpConnection& connection, const nlohmann::json& arguments,
                              const core::access::AccessPolicy& policy, const core::access::ResourceContext& resource) {
  // Policy authorization runs before the session id is parsed, so an unauthorized caller is denied
  // even when the id is malformed.
  if (auto denied = deny_with_audit(policy.authorize(connection.principal, core::access::Action::Query, resource),
                                     connection)) {
    return tool_error(*denied);
  }
  auto session_id = session_id_argument(arguments);
  if (!session_id) return tool_error(session_id.error());
  return session_read(connection, *session_id);
}

}  // namespace mcp::tools
