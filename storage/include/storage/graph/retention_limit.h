#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/model/graph_records.h"

namespace storage::graph {

// The node property that holds the Unix second a node is kept until.
inline constexpr std::string_view kRetentionProperty = "retention_until_unix";

// The node's retention limit: its kRetentionProperty read as an unsigned decimal
// (core::text::parse_unsigned_decimal: ASCII digits after an optional "+", within 64 bits).
// Nullopt when the node has no such property or its value does not read: the node has no limit.
[[nodiscard]] std::optional<std::uint64_t> retention_limit(const core::model::Node& node);

// Whether a node with retention limit `limit` has expired at the Unix second `now`: it has a limit
// and the limit is at or below `now`. A node that has not expired is live.
[[nodiscard]] constexpr bool expired_at(std::optional<std::uint64_t> limit, std::uint64_t now) noexcept {
  return limit.has_value() && *limit <= now;
}

}  // namespace storage::graph
