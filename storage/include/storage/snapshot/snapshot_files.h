#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/snapshot/snapshot_error.h"

// Snapshot files in the snapshot directory: "snapshot_" + the lsn in decimal + "." + the archive
// extension, for example "snapshot_120.archive". The directory is read, never written.
namespace storage::snapshot {

// The name of the snapshot file of `lsn`.
std::string snapshot_file_name(std::uint64_t lsn);

// The lsn in a snapshot file name: "snapshot_", then one optional "+" and one or more ASCII digits
// (leading zeros allowed) up to 18446744073709551615, then "." and the archive extension. Anything
// else, the catalog's name included, gives nullopt.
std::optional<std::uint64_t> parse_file_name(std::string_view name) noexcept;

// One entry of the snapshot directory whose name parses.
struct SnapshotFile {
  std::filesystem::path path;
  std::uint64_t lsn = 0;

  friend bool operator==(const SnapshotFile&, const SnapshotFile&) = default;
};

// Every entry of `directory` whose name is valid UTF-8 and parses to an lsn at or below `target`,
// newest first; of two names with the same lsn ("7" and "07") the one listed first comes first.
// Entries need not be regular files. A directory whose metadata cannot be read (absent, or any
// other failure) gives an empty list. Error: Io when the listing cannot start or continue.
[[nodiscard]] std::expected<std::vector<SnapshotFile>, SnapshotError> find_candidates(
    const std::filesystem::path& directory, std::uint64_t target);

// The newest of find_candidates, or nullopt when there is none. Error: as find_candidates.
[[nodiscard]] std::expected<std::optional<SnapshotFile>, SnapshotError> find_latest(
    const std::filesystem::path& directory, std::uint64_t target);

}  // namespace storage::snapshot
