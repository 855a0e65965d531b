#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/model/ingestion_request.h"

namespace mcp::tools {

// Why the document arguments of the ingest and session-write tools were refused. The tools report
// the text as their error result, without further detail.
enum class DocumentRequestErrc : std::uint8_t {
  InvalidRequest = 1,     // "request" is present but is not a request in the tagged form
  ContentRequired,        // flat shape: "content" missing, not a string, or white space only
  InvalidMetadata,        // flat shape: "metadata" not an object of strings
  InvalidIdempotencyKey,  // flat shape: "idempotency_key" not a non-empty string
};

// The fixed text of each code, such as "Content required".
std::string_view text(DocumentRequestErrc code) noexcept;

// Reads the document that a tool's arguments (a JSON object) describe, in one of two shapes:
// - a member "request", whatever its value: the tagged form read by
//   IngestionRequest::from_json_value; any failure is InvalidRequest and the flat members are not
//   looked at;
// - otherwise the flat members "content", "metadata" and "idempotency_key", which make a text
//   request, checked in that order (the first fault is reported). The content and the key are kept
//   as given, surrounding white space included; a missing "metadata" is an empty map. The flat
//   shape carries no file and no model ids.
// Other members (such as "session_id") are left to the tool. Reads `arguments` only.
[[nodiscard]] std::expected<core::model::IngestionRequest, DocumentRequestErrc> parse_document_request(
    const nlohmann::json& arguments);

}  // namespace mcp::tools
