#pragma once

#include <filesystem>
#include <string_view>

// Names of the files beside the graph log.
namespace storage::snapshot {

// The extension of every archive-format file (the snapshot catalog and snapshot files).
inline constexpr std::string_view kArchiveExtension = "archive";

// The catalog beside the graph log: the log's path with its extension replaced (or, without one,
// extended) by "snapshot_catalog." and the archive extension; "graph.wal" gives
// "graph.snapshot_catalog.archive" in the same directory.
std::filesystem::path catalog_path(const std::filesystem::path& wal_path);

// The sibling a catalog is written to before it is renamed over the catalog: its extension
// replaced by "tmp" ("graph.snapshot_catalog.tmp").
std::filesystem::path catalog_temp_path(const std::filesystem::path& catalog);

// The catalog's journal of entries recorded since its last rewrite: its extension replaced by
// "journal" ("graph.snapshot_catalog.journal"). Its format is in catalog_journal.h.
std::filesystem::path catalog_journal_path(const std::filesystem::path& catalog);

}  // namespace storage::snapshot
