#pragma once

#include <cstddef>
#include <span>

namespace mcp::testing {

// Reads `bytes` as JSON and hands it to the document request reader of the ingest and session-write
// tools, as the arguments object itself when it is one, and as the value of "request" and of
// "content". Holds when the reader never throws and either refuses with a code that has a text, or
// yields a request that reads back equal from its own JSON text, whose flat form kept the content
// as given, and whose working-memory check books exactly the length of that text.
bool document_request_holds(std::span<const std::byte> bytes);

}  // namespace mcp::testing
