#pragma once

#include <cstddef>
#include <span>

namespace query::testing {

// Reads `bytes` as JSON text and then as a query request, validates it, plans it, builds its
// cache key and writes a response echoing its texts as JSON text. True when everything that must
// hold did: reading and validation never throw, a request that validates has top_k in 1..1000 and
// a depth in 1..8, the plan's mode is never auto and its depth never above 8, and the written
// response parses back. False on the first broken rule.
bool request_handling_holds(std::span<const std::byte> bytes);

}  // namespace query::testing
