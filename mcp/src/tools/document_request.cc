/*
 * Turns a tool's arguments into an ingestion request, in one of two forms. If a request member is
 * present, only it is read, through IngestionRequest::from_json_value, and the other members are
 * ignored. Otherwise a text request is built from content, optional metadata and an optional
 * idempotency_key. Each failed check returns a DocumentRequestErrc, which text turns into a
 * message.
 */
#include "mcp/tools/document_request.h"

#include <string>
#include <utility>
#include <vector>

#include "core/text/white_space.h"

namespace mcp::tools {

std::string_view text(DocumentRequestErrc code) noexcept {
  switch (code) {
    case DocumentRequestErrc::InvalidRequest:
      return "Invalid document request";
    case DocumentRequestErrc::ContentRequired:
      return "Content required";
    case DocumentRequestErrc::InvalidMetadata:
      return "Invalid metadata";
    case DocumentRequestErrc::InvalidIdempotencyKey:
      return "Invalid idempotency_key";
  }
  return "Invalid document request";
}

std::expected<core::model::IngestionRequest, DocumentRequestErrc> parse_document_request(
    const nlohmann::json& arguments) {
  if (!arguments.is_object()) return std::unexpected(DocumentRequestErrc::InvalidRequest);
  // Any failure in the full form collapses to InvalidRequest; the detailed reason is not passed
  // on.
  if (const auto request = arguments.find("request"); request != arguments.end()) {
    auto parsed = core::model::IngestionRequest::from_json_value(*request);
    if (!parsed) return std::unexpected(DocumentRequestErrc::InvalidRequest);
    return std::move(*parsed);
  }

  core::model::TextRequest body;
  const auto content = arguments.find("content");
  // Content of only white space counts as missing; content that passes is stored untrimmed.
  if (content == arguments.end() || !content->is_string() ||
      core::text::trim_white_space(content->get_ref<const std::string&>()).empty()) {
    return std::unexpected(DocumentRequestErrc::ContentRequired);
  }
  body.content = content->get_ref<const std::string&>();

  if (const auto metadata = arguments.find("metadata"); metadata != arguments.end()) {
    if (!metadata->is_object()) return std::unexpected(DocumentRequestErrc::InvalidMetadata);
    std::vector<core::model::StringMap::value_type> pairs;
    pairs.reserve(metadata->size());
    // Every metadata value must be a string. For example, {"a":"x","b":1} fails at b with
    // InvalidMetadata, and no partial map is kept.
    for (auto it = metadata->begin(); it != metadata->end(); ++it) {
      if (!it->is_string()) return std::unexpected(DocumentRequestErrc::InvalidMetadata);
      pairs.emplace_back(it.key(), it->get_ref<const std::string&>());
    }
    body.metadata = core::model::StringMap(std::move(pairs));
  }

  if (const auto key = arguments.find("idempotency_key"); key != arguments.end()) {
    // An empty key is refused, but a key of spaces passes, unlike content.
    if (!key->is_string() || key->get_ref<const std::string&>().empty()) {
      return std::unexpected(DocumentRequestErrc::InvalidIdempotencyKey);
    }
    body.idempotency_key = key->get_ref<const std::string&>();
  }
  return core::model::IngestionRequest{std::move(body)};
}

}  // namespace mcp::tools
