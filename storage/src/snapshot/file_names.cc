/*
 * Derives the catalog's file names. The catalog replaces the log path's last extension, so
 * graph.wal becomes graph.snapshot_catalog.<kArchiveExtension>; its temporary and journal files
 * replace that last extension with tmp and journal.
 */
#include "storage/snapshot/file_names.h"

#include <string>

namespace storage::snapshot {

std::filesystem::path catalog_path(const std::filesystem::path& wal_path) {
  std::filesystem::path path = wal_path;
  path.replace_extension("snapshot_catalog." + std::string(kArchiveExtension));
  return path;
}

std::filesystem::path catalog_temp_path(const std::filesystem::path& catalog) {
  std::filesystem::path path = catalog;
  path.replace_extension("tmp");
  return path;
}

std::filesystem::path catalog_journal_path(const std::filesystem::path& catalog) {
  std::filesystem::path path = catalog;
  path.replace_extension("journal");
  return path;
}

}  // namespace storage::snapshot
