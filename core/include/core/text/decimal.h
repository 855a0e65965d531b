#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace core::text {

// The value of `text` read as an unsigned decimal number: one optional "+", then one or more ASCII
// digits (leading zeros allowed), and nothing else: no white space, no "-", no second sign. A value
// above `max` (the 64-bit limit by default) gives nullopt, as does every other text. Cannot fail.
std::optional<std::uint64_t> parse_unsigned_decimal(
    std::string_view text, std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) noexcept;

}  // namespace core::text
