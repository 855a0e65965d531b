#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mcp::tools {

// What one tool yields: a JSON value, or one of its short fixed failure texts. The texts never
// carry the detail of the error behind them; that goes to the audit log.
using ToolOutcome = std::expected<nlohmann::json, std::string>;

// The fixed failure texts of the tools.
inline constexpr std::string_view kInvalidQueryArguments = "Invalid query arguments";
inline constexpr std::string_view kQueryFailed = "Query failed or permission denied";
inline constexpr std::string_view kResponseEncodingFailed = "Response encoding failed";
inline constexpr std::string_view kIngestionFailed = "Ingestion failed or permission denied";
inline constexpr std::string_view kInvalidSessionId = "Invalid session_id";
inline constexpr std::string_view kDocumentsNotAccepted =
    "Use orbelanth_ingest for documents; working memory requires text or media hints";
inline constexpr std::string_view kInvalidMetadata = "Invalid metadata";
inline constexpr std::string_view kWriteTooLarge = "Working memory write exceeds size limit";
inline constexpr std::string_view kInvalidPayload = "Invalid working memory payload";
inline constexpr std::string_view kPermissionDenied = "Permission denied";
inline constexpr std::string_view kAuditUnavailable = "Audit unavailable";
inline constexpr std::string_view kSessionAccessDenied = "Session access denied";
inline constexpr std::string_view kSessionNotFound = "Session not found or expired";
inline constexpr std::string_view kUnknownTool = "Unknown tool";

// A failed outcome with `text`.
[[nodiscard]] inline ToolOutcome tool_error(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace mcp::tools
