#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/access/access_error.h"
#include "core/access/access_policy.h"
#include "core/model/graph_records.h"
#include "core/model/ingestion_request.h"
#include "mcp/connection/mcp_connection.h"
#include "mcp/tools/tool_outcome.h"
#include "storage/session/session.h"

// The working-memory tools: a bounded write into the caller's own session graph, booked in the
// connection's budget, and a read of that graph with expired nodes left out. A session is reached
// only by its owner (the principal's subject and tenant).
namespace mcp::tools {

// The endpoint text of the session read's denial events.
inline constexpr std::string_view kSessionReadEndpoint = "orbelanth_session_read";

// Limits of one working-memory write.
inline constexpr std::uint64_t kMaxWorkingMemoryContentBytes = 65'536;
inline constexpr std::uint64_t kMaxWorkingMemoryMetadataBytes = 4'096;
inline constexpr std::size_t kMaxSessionIdBytes = 256;

// The "session_id" member of the arguments: a string of 1 to 256 bytes, used as given. Anything
// else (missing, null, another type, empty, longer): kInvalidSessionId.
[[nodiscard]] std::expected<std::string, std::string_view> session_id_argument(const nlohmann::json& arguments);

// Checks a working-memory write and returns the bytes it books: the length of the request's
// compact JSON text. In order: a file whose media type (base before ";", trimmed, lower-cased) is
// not text/..., application/json, image/... or audio/...: kDocumentsNotAccepted; metadata that
// cannot be written as JSON (not UTF-8): kInvalidMetadata; content over 65,536 bytes or metadata
// JSON over 4,096 bytes: kWriteTooLarge; another text of the request not UTF-8: kInvalidPayload.
[[nodiscard]] std::expected<std::uint64_t, std::string_view> validate_working_memory(
    const core::model::IngestionRequest& request);

// The session write after its arguments are read: validates, reserves the bytes in the
// connection's budget (its failure text), ingests into the session as the principal, then commits
// the booking with the session's expiry when the session exists and is the caller's (a failed
// commit: the budget's text), whatever the ingest's outcome; otherwise the booking is returned.
// A failed or refused ingest: kIngestionFailed. Success: the ingest result.
[[nodiscard]] ToolOutcome session_write(connection::McpConnection& connection, std::string session_id,
                                        core::model::IngestionRequest request,
                                        const core::access::AccessPolicy& policy,
                                        const core::access::ResourceContext& resource);

// The "orbelanth_session_write" tool: the document (the reader's text on a fault), the session id,
// then session_write.
[[nodiscard]] ToolOutcome session_write_tool(connection::McpConnection& connection, const nlohmann::json& arguments,
                                             const core::access::AccessPolicy& policy,
                                             const core::access::ResourceContext& resource);

// Records a denied query event for `endpoint` (actor and tenant of the principal, metadata
// "endpoint") through the connection's audit sink. No sink: nothing recorded, no text. A failed
// record: kAuditUnavailable.
[[nodiscard]] std::optional<std::string_view> audit_denied(connection::McpConnection& connection,
                                                           std::string_view endpoint);

// No text when `check` succeeded; else audit_denied for the session read, and kAuditUnavailable
// when that failed, else kPermissionDenied. The access error's text is recorded nowhere.
[[nodiscard]] std::optional<std::string_view> deny_with_audit(const std::expected<void, core::access::AccessError>& check,
                                                              connection::McpConnection& connection);

// Whether a node stays in a read at `now` (UNIX seconds): no "retention_until_unix", or one that
// is not an unsigned decimal number, or one greater than now.
[[nodiscard]] bool retention_live(std::uint64_t now, const core::model::Node& node);

// The session's nodes that retention_live keeps, by id ascending.
[[nodiscard]] std::vector<core::model::Node> live_session_items(const storage::session::Session& session,
                                                                std::uint64_t now);
// The session's edges between kept nodes, stably sorted by source, target, then relation bytes.
[[nodiscard]] std::vector<core::model::Edge> edges_within(const storage::session::Session& session,
                                                          const std::vector<core::model::Node>& kept);

// {"data": text, "id": id, "metadata": properties}; the embedding is left out.
[[nodiscard]] nlohmann::json session_node_json(const core::model::Node& node);
// {"metadata", "relation", "source", "target", "weight"}; a weight that is not finite is null.
[[nodiscard]] nlohmann::json session_edge_json(const core::model::Edge& edge);

// The caller's session as {"edges": [...], "nodes": [...], "session_id": id}. Another owner's or
// an ownerless session: audit_denied, then kAuditUnavailable or kSessionAccessDenied; no session:
// kSessionNotFound.
[[nodiscard]] ToolOutcome session_read(connection::McpConnection& connection, std::string_view session_id);

// The "orbelanth_session_read" tool: the Query check (denied: deny_with_audit's text), the session
// id, then session_read.
[[nodiscard]] ToolOutcome session_read_tool(connection::McpConnection& connection, const nlohmann::json& arguments,
                                            const core::access::AccessPolicy& policy,
                                            const core::access::ResourceContext& resource);

}  // namespace mcp::tools
