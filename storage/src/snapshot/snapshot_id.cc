/*
 * Formats a snapshot id as kSnapshotIdPrefix followed by the lsn in decimal, and parses it back.
 * Text without the prefix gives nullopt.
 */
#include "storage/snapshot/snapshot_id.h"

#include "core/text/decimal.h"

namespace storage::snapshot {

std::string format_snapshot_id(std::uint64_t lsn) {
  std::string id(kSnapshotIdPrefix);
  id += std::to_string(lsn);
  return id;
}

std::optional<std::uint64_t> parse_snapshot_id(std::string_view text) noexcept {
  if (!text.starts_with(kSnapshotIdPrefix)) return std::nullopt;
  return core::text::parse_unsigned_decimal(text.substr(kSnapshotIdPrefix.size()));
}

}  // namespace storage::snapshot
