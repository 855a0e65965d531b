#include "storage/snapshot/snapshot_id.h"

#include <charconv>
#include <system_error>

namespace storage::snapshot {

std::string format_snapshot_id(std::uint64_t lsn) {
  std::string id(kSnapshotIdPrefix);
  id += std::to_string(lsn);
  return id;
}

std::optional<std::uint64_t> parse_snapshot_id(std::string_view text) noexcept {
  if (!text.starts_with(kSnapshotIdPrefix)) return std::nullopt;
  std::string_view digits = text.substr(kSnapshotIdPrefix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // from_chars itself accepts neither a sign nor white space, so only digits remain to check.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  std::uint64_t lsn = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), lsn);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return lsn;
}

}  // namespace storage::snapshot
