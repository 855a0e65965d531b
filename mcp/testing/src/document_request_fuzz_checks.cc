#include "mcp/testing/document_request_fuzz_checks.h"

#include <string_view>

#include <nlohmann/json.hpp>

#include "core/model/ingestion_request.h"
#include "mcp/tools/document_request.h"
#include "mcp/tools/session_tools.h"

namespace mcp::testing {

namespace {

using nlohmann::json;

bool arguments_hold(const json& arguments) {
  const auto read = tools::parse_document_request(arguments);
  if (!read) return !tools::text(read.error()).empty();
  const core::model::IngestionRequest& request = *read;
  if (!arguments.contains("request")) {
    // The flat shape: a text with the content and key exactly as given.
    const auto* text = std::get_if<core::model::TextRequest>(&request.body);
    if (text == nullptr || !arguments["content"].is_string()) return false;
    if (text->content != arguments["content"].get<std::string>()) return false;
    if (text->model_id || text->embedding_model_id || text->extraction_model_id) return false;
  }
  // The JSON text reads back as the same request.
  const std::string written = request.to_json_text();
  const json reparsed = json::parse(written, nullptr, false);
  if (reparsed.is_discarded()) return false;
  const auto again = core::model::IngestionRequest::from_json_value(reparsed);
  if (!again || !(*again == request)) return false;
  // A working-memory write books the length of that text, or is refused with a text.
  const auto booked = tools::validate_working_memory(request);
  if (booked) return *booked == written.size();
  return !booked.error().empty();
}

}  // namespace

bool document_request_holds(std::span<const std::byte> bytes) {
  const std::string_view input(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Tool arguments reach the reader only as parsed JSON, so only valid JSON text is of interest.
  const json value = json::parse(input, nullptr, false);
  if (value.is_discarded()) return true;
  if (value.is_object() && !arguments_hold(value)) return false;
  return arguments_hold(json{{"request", value}}) && arguments_hold(json{{"content", value}});
}

}  // namespace mcp::testing
