#pragma once

#include <cstdint>
#include <string_view>

namespace core::access {

// What a principal asks to do. One byte; the values are fixed.
enum class Action : std::uint8_t { Ingest = 0, Query = 1, Admin = 2 };

// "Ingest", "Query" or "Admin".
std::string_view text(Action action) noexcept;

}  // namespace core::access
