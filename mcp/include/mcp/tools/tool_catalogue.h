#pragma once

#include <nlohmann/json.hpp>

namespace mcp::tools {

// The tool catalogue: an array of the four tool descriptors ({"description", "inputSchema",
// "name"}) in the fixed order orbelanth_query, orbelanth_ingest, orbelanth_session_read,
// orbelanth_session_write. The schemas describe the arguments for the agent; nothing is validated
// against them. Built afresh on every call; cannot fail.
[[nodiscard]] nlohmann::json tool_list();

// The JSON Schema of a document request in its tagged form: {"oneOf": [text alternative, file
// alternative]}, each alternative an object with the single member "Text" or "File" holding the
// request's fields. Built afresh on every call; cannot fail.
[[nodiscard]] nlohmann::json document_request_schema();

}  // namespace mcp::tools
