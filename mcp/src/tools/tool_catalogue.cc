/*
 * Builds the JSON Schema descriptors that clients receive for the four tools. Small helpers
 * produce schema fragments. document_request_schema combines two closed bodies into a oneOf of
 * {"Text": {...}} and {"File": {...}}, and both the ingest schema and the session-write schema
 * embed that result under "request". These values are only returned to clients; nothing here
 * checks arguments against them.
 */
#include "mcp/tools/tool_catalogue.h"

#include <string_view>
#include <utility>

namespace mcp::tools {

namespace {

using nlohmann::json;

json typed(std::string_view type) { return json{{"type", type}}; }

// minLength 1 matches the handlers' refusal of empty text content.
json non_empty_string() { return json{{"type", "string"}, {"minLength", 1}}; }

json string_map() { return json{{"type", "object"}, {"additionalProperties", typed("string")}}; }

json nullable_string() { return json{{"type", json::array({"string", "null"})}}; }

// maxLength in JSON Schema counts characters, while session_id_argument checks the byte length
// separately.
json session_id() { return json{{"type", "string"}, {"minLength", 1}, {"maxLength", 256}}; }

// additionalProperties false closes each body, so schema-aware clients reject members that are not
// listed.
json body_schema(json properties, json required) {
  return json{{"type", "object"},
              {"properties", std::move(properties)},
              {"required", std::move(required)},
              {"additionalProperties", false}};
}

// Produces an object that must hold exactly the one member named variant. For example,
// alternative("Text", b) accepts {"Text": {...}} and nothing else.
json alternative(std::string_view variant, json body) {
  json properties = json::object();
  properties[std::string(variant)] = std::move(body);
  return json{{"type", "object"},
              {"properties", std::move(properties)},
              {"required", json::array({variant})},
              {"additionalProperties", false}};
}

// Used under anyOf, so at least one of "content" or "request" must be present; the schema itself
// does not forbid both.
json either_content_or_request() {
  return json::array({json{{"required", json::array({"content"})}}, json{{"required", json::array({"request"})}}});
}

json descriptor(std::string_view name, std::string_view description, json input_schema) {
  return json{{"name", name}, {"description", description}, {"inputSchema", std::move(input_schema)}};
}

// Unlike the document bodies, this object is left open. search_mode and mode are constrained only
// by their enums, and top_k by its 1 to 1000 range.
json query_schema() {
  json properties = json::object();
  properties["query"] = non_empty_string();
  properties["search_mode"] = json{{"enum", json::array({"local", "global", "drift", "auto"})}};
  properties["mode"] = json{{"enum", json::array({"evidence", "answer"})}};
  properties["top_k"] = json{{"type", "integer"}, {"minimum", 1}, {"maximum", 1000}};
  properties["filters"] = typed("object");
  properties["traversal"] = typed("object");
  properties["model_id"] = typed("string");
  properties["snapshot_id"] = typed("string");
  properties["session_id"] = typed("string");
  properties["time_travel"] = typed("string");
  return json{{"type", "object"}, {"properties", std::move(properties)}, {"required", json::array({"query"})}};
}

// Nothing is listed as required; the anyOf alone demands content or a full request. The top-level
// "content" is the flat text form.
json ingest_schema(json document_request) {
  json properties = json::object();
  properties["content"] = non_empty_string();
  properties["metadata"] = string_map();
  properties["idempotency_key"] = typed("string");
  properties["request"] = std::move(document_request);
  return json{{"type", "object"}, {"properties", std::move(properties)}, {"anyOf", either_content_or_request()}};
}

json session_read_schema() {
  json properties = json::object();
  properties["session_id"] = session_id();
  return json{{"type", "object"},
              {"properties", std::move(properties)},
              {"required", json::array({"session_id"})}};
}

// session_id is required in addition to content or request. Unlike ingest, no top-level
// idempotency_key is offered.
json session_write_schema(json document_request) {
  json properties = json::object();
  properties["session_id"] = session_id();
  properties["content"] = non_empty_string();
  properties["request"] = std::move(document_request);
  properties["metadata"] = string_map();
  return json{{"type", "object"},
              {"properties", std::move(properties)},
              {"required", json::array({"session_id"})},
              {"anyOf", either_content_or_request()}};
}

}  // namespace

json document_request_schema() {
  json properties = json::object();
  properties["content"] = non_empty_string();
  properties["metadata"] = string_map();
  properties["idempotency_key"] = nullable_string();
  properties["model_id"] = nullable_string();
  properties["embedding_model_id"] = nullable_string();
  properties["extraction_model_id"] = nullable_string();
  // body_schema takes properties by value, so the text body gets a copy. The map is then changed
  // below for the file body.
  json text_body = body_schema(properties, json::array({"content", "metadata"}));

  // File content is given as an array of byte values from 0 to 255, replacing the text body's
  // string content.
  properties["content"] = json{{"type", "array"},
                               {"items", json{{"type", "integer"}, {"minimum", 0}, {"maximum", 255}}}};
  properties["filename"] = typed("string");
  properties["mime_type"] = typed("string");
  // The file body keeps the nullable id fields from the text body and adds filename and mime_type.
  // It requires four members, where the text body requires two.
  json file_body = body_schema(std::move(properties), json::array({"filename", "content", "mime_type", "metadata"}));

  json alternatives = json::array();
  alternatives.push_back(alternative("Text", std::move(text_body)));
  alternatives.push_back(alternative("File", std::move(file_body)));
  return json{{"oneOf", std::move(alternatives)}};
}

json tool_list() {
  // The document request schema is built once and copied into both the ingest descriptor and the
  // session-write descriptor.
  const json document_request = document_request_schema();
  return json::array({
      descriptor("orbelanth_query",
                 "Query GraphRAG using the full query DSL, returning evidence and provenance citations",
                 query_schema()),
      descriptor("orbelanth_ingest",
                 "Ingest text, Markdown, or canonical document payloads; use idempotency_key when retrying",
                 ingest_schema(document_request)),
      descriptor("orbelanth_session_read", "Read your owned TTL-backed session graph", session_read_schema()),
      descriptor("orbelanth_session_write",
                 "Write bounded text, Markdown, or media hints to owned working memory (64 KiB content, 4 KiB "
                 "metadata); use ingest for PDFs",
                 session_write_schema(document_request)),
  });
}

}  // namespace mcp::tools
