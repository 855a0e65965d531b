#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "storage/snapshot/snapshot_error.h"

namespace storage::snapshot {

// When one durable log position was first recorded. A plain value.
struct SnapshotCatalogEntry {
  std::string snapshot_id;         // the snapshot id of `lsn`
  std::uint64_t lsn = 0;
  std::uint64_t created_at_ms = 0;  // wall-clock milliseconds since the Unix epoch

  friend bool operator==(const SnapshotCatalogEntry&, const SnapshotCatalogEntry&) = default;
};

// The wall clock in milliseconds since the Unix epoch (sub-millisecond part truncated); 0 when the
// clock reads before the epoch.
std::uint64_t now_ms();

// The named points of the graph log: entries strictly increasing by lsn and, as long as the wall
// clock does not go backwards, non-decreasing by time, kept in memory and rewritten whole to one
// file after every new entry. Its one reader besides start-up is the time-travel lookup.
//
// Not thread-safe: its owner holds it behind a mutex, across a whole `record` (the file is never
// written by two callers at once).
class SnapshotCatalog {
 public:
  // A catalog holding `entries`, counted as written; without a path it lives in memory only.
  explicit SnapshotCatalog(std::optional<std::filesystem::path> path,
                           std::vector<SnapshotCatalogEntry> entries = {});

  // Reads the catalog file at `path`, keeping the path for later writes. A missing file (no such
  // file or directory) gives an empty catalog. Errors: Io when the file cannot be opened for any
  // other reason (its metadata unreadable, a symbolic link loop, a directory) or cannot be read;
  // Deserialization when it does not decode. A leftover temporary sibling is ignored.
  [[nodiscard]] static std::expected<SnapshotCatalog, SnapshotError> load(const std::filesystem::path& path);

  // Adds the entry (id of `lsn`, `lsn`, `created_at_ms`) and persists, unless the last entry's lsn
  // is at or above `lsn`: then returns false and writes nothing. Returns true once the entry is
  // added and written. On a persist error the entry stays in memory and is written by the next
  // successful persist.
  [[nodiscard]] std::expected<bool, SnapshotError> record(std::uint64_t lsn, std::uint64_t created_at_ms);

  // Rewrites the catalog file whole: creates the parent directories, encodes every entry, writes
  // the bytes to the temporary sibling (catalog_temp_path) and syncs it, renames it over the
  // catalog and syncs the directory. Without a path it succeeds without writing. The catalog file
  // holds either the old or the new content, never a mix; a failure may leave the temporary file.
  // Errors: Io (directories, write, sync, rename); Serialization (the archive writer failed).
  [[nodiscard]] std::expected<void, SnapshotError> persist();

  // Removes every entry whose lsn is above `lsn`, keeping the others in order. Returns whether any
  // was removed; writes nothing (the caller persists).
  bool drop_entries_after(std::uint64_t lsn);

  // Whether the entries in memory differ from what the file holds: an entry added or dropped since
  // the last successful persist (a failed write leaves it so). Always false without a path once
  // persisted.
  bool has_unwritten() const noexcept { return unwritten_; }

  const std::vector<SnapshotCatalogEntry>& entries() const noexcept { return entries_; }
  const std::optional<std::filesystem::path>& path() const noexcept { return path_; }

  // The file bytes of `entries`. Error: Serialization when the archive writer fails.
  [[nodiscard]] static std::expected<std::vector<std::byte>, SnapshotError> encode(
      std::span<const SnapshotCatalogEntry> entries);

  // Validates the whole file, then copies the entries out in array order. Safe on any input.
  // Error: Deserialization when any check fails; nothing is returned then.
  [[nodiscard]] static std::expected<std::vector<SnapshotCatalogEntry>, SnapshotError> decode(
      std::span<const std::byte> bytes);

  // The last entry whose time, read as signed 64-bit milliseconds, is at or before `t` (of equal
  // times the last, the one with the highest lsn), found by bisection; nullptr when the list is
  // empty or its first entry is later. Assumes the list is ordered by time; on a list that is not,
  // it still returns some entry or nullptr. Borrows from `entries`.
  static const SnapshotCatalogEntry* entry_as_of(std::span<const SnapshotCatalogEntry> entries,
                                                 std::int64_t t) noexcept;

 private:
  std::optional<std::filesystem::path> path_;
  std::vector<SnapshotCatalogEntry> entries_;
  bool unwritten_ = false;
};

}  // namespace storage::snapshot
