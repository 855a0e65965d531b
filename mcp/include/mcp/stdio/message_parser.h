#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mcp::stdio {

// The deepest nesting of arrays and objects a request may have.
inline constexpr std::size_t kMaxNestingDepth = 128;

// Reads one request line as exactly one JSON value, which white space (space, tab, carriage
// return, line feed) may surround. nullopt for anything else: an empty line, a byte-order mark,
// invalid UTF-8, a second value, nesting deeper than kMaxNestingDepth, a number too large for a
// 64-bit float. Never throws.
[[nodiscard]] std::optional<nlohmann::json> parse_message(std::string_view line);

}  // namespace mcp::stdio
