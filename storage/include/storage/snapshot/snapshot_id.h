#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Snapshot ids name points of the graph log: "wal-lsn-" followed by the log sequence number in
// decimal (no sign, no leading zeros), 9 to 28 bytes.
namespace storage::snapshot {

inline constexpr std::string_view kSnapshotIdPrefix = "wal-lsn-";

// The id of `lsn`, for example "wal-lsn-42".
std::string format_snapshot_id(std::uint64_t lsn);

// The lsn named by `text`: the exact, case-sensitive prefix, then one optional "+" and one or more
// ASCII digits (leading zeros allowed) up to 18446744073709551615, and nothing else. Anything else
// gives nullopt.
std::optional<std::uint64_t> parse_snapshot_id(std::string_view text) noexcept;

}  // namespace storage::snapshot
