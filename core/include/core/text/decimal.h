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

// The value of `text` read as a 32-bit decimal floating-point number, or nullopt when it is not
// one. The whole text must be one optional "+" or "-" followed by either
//   - a number: ASCII digits with at most one "." among them, at least one digit in all, then
//     optionally an exponent: "e" or "E", one optional "+" or "-", one or more digits; or
//   - "inf", "infinity" or "nan", in any mix of upper and lower case.
// Nothing else reads: no white space, no second sign, no hexadecimal form, no "nan(...)".
// A number gives the float nearest to it; beyond the float range an infinity, below it a zero,
// each with the text's sign. Cannot fail.
std::optional<float> parse_decimal_float(std::string_view text);

}  // namespace core::text
