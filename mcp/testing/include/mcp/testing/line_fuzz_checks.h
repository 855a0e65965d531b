#pragma once

#include <cstddef>
#include <span>

namespace mcp::testing {

// Feeds `bytes` to the line handling as one request line and, split at its newlines, to the stdio
// loop with a small line limit, in every handshake state. Holds when every response is one line of
// at most the limit holding a JSON-RPC 2.0 response object, and no line gets more than one.
bool line_handling_holds(std::span<const std::byte> bytes);

}  // namespace mcp::testing
