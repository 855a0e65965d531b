/*
 * Names snapshot files as the prefix, the lsn in decimal, a dot and the archive extension, and
 * parses such names back. It also lists a directory for snapshots at or below a target lsn, newest
 * first. find_latest takes the front of that list. Names that are not UTF-8 or do not parse are
 * skipped without a log entry. A missing directory gives an empty list, while a listing failure is
 * logged and returned as an Io error.
 */
#include "storage/snapshot/snapshot_files.h"

#include <algorithm>
#include <charconv>
#include <span>
#include <system_error>

#include "core/log/log.h"
#include "core/text/decimal.h"
#include "storage/archive/archive_validator.h"
#include "storage/snapshot/file_names.h"

namespace storage::snapshot {

namespace {

constexpr std::string_view kLogTarget = "storage::snapshot";
constexpr std::string_view kPrefix = "snapshot_";

// Names that fail this byte check are skipped by find_candidates rather than reported.
bool is_utf8_name(const std::string& name) {
  return archive::is_utf8(std::as_bytes(std::span(name.data(), name.size())));
}

}  // namespace

// For example, lsn 42 gives "snapshot_42." followed by kArchiveExtension.
std::string snapshot_file_name(std::uint64_t lsn) {
  std::string name(kPrefix);
  name += std::to_string(lsn);
  name += '.';
  name += kArchiveExtension;
  return name;
}

// Undoes snapshot_file_name: it strips the prefix, then the extension, then the dot, and parses
// what is left as an unsigned decimal. A name with the extension but no dot before it gives
// nullopt.
std::optional<std::uint64_t> parse_file_name(std::string_view name) noexcept {
  if (!name.starts_with(kPrefix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  if (!name.ends_with(kArchiveExtension)) return std::nullopt;
  name.remove_suffix(kArchiveExtension.size());
  if (!name.ends_with('.')) return std::nullopt;
  name.remove_suffix(1);
  return core::text::parse_unsigned_decimal(name);
}

std::expected<std::vector<SnapshotFile>, SnapshotError> find_candidates(const std::filesystem::path& directory,
                                                                        std::uint64_t target) {
  std::error_code ec;
  // If the status cannot be read, or the path does not exist, the result is an empty list, not an
  // error.
  [[maybe_unused]] const auto status = std::filesystem::status(directory, ec);
  if (ec || !std::filesystem::exists(status)) return std::vector<SnapshotFile>{};

  std::vector<SnapshotFile> found;
  std::filesystem::directory_iterator it(directory, ec);
  const std::filesystem::directory_iterator end;
  // increment(ec) sets ec instead of throwing, so a failure while opening or stepping through the
  // directory ends the loop and is handled below.
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_utf8_name(name)) continue;
    const auto lsn = parse_file_name(name);
    // An lsn equal to the target is kept. For example, with target 10 and files at lsn 5, 12 and
    // 9, the list ends up as [9, 5].
    if (!lsn || *lsn > target) continue;
    found.push_back(SnapshotFile{it->path(), *lsn});
  }
  // Any names gathered before the failure are discarded.
  if (ec) {
    core::log::error(kLogTarget, "snapshot directory cannot be listed",
                     {{"path", directory.string()}, {"errno", ec.value()}});
    return std::unexpected(SnapshotError::from_io(ec));
  }
  // Stable: of two names with the same lsn, the one listed first stays first.
  std::stable_sort(found.begin(), found.end(),
                   [](const SnapshotFile& a, const SnapshotFile& b) { return a.lsn > b.lsn; });
  return found;
}

// Gives an empty optional when no candidate exists and passes a listing error through unchanged.
std::expected<std::optional<SnapshotFile>, SnapshotError> find_latest(const std::filesystem::path& directory,
                                                                      std::uint64_t target) {
  auto candidates = find_candidates(directory, target);
  if (!candidates) return std::unexpected(candidates.error());
  if (candidates->empty()) return std::optional<SnapshotFile>{};
  return std::optional<SnapshotFile>{std::move(candidates->front())};
}

}  // namespace storage::snapshot
