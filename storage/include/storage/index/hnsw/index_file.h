#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>

#include "storage/index/hnsw/hnsw_index.h"

// The vector index file: a copy of the graph's vector index beside the graph log, stamped with the
// log position it covers, so that an open can load it instead of adding every vector again. It is
// derived data: deleting it changes nothing but the time of the next open. The byte layout is in
// index_file_format.h.
namespace storage::index::hnsw {

// What a file says about the index it holds.
struct IndexFileStamp {
  // The last log frame whose changes the index holds, and the checksum that frame carries in the
  // log (the CRC-32 of its payload as stored); together they name one frame of one log.
  std::uint64_t lsn = 0;
  std::uint32_t frame_crc = 0;
  // The length of every vector and the number of distinct vectors stored (HnswIndex::entries).
  std::uint64_t dimension = 0;
  std::uint64_t count = 0;

  friend bool operator==(const IndexFileStamp&, const IndexFileStamp&) = default;
};

// The file beside the graph log: the log's path with its extension replaced by "hnsw" (or, without
// one, extended by it); "graph.wal" gives "graph.hnsw".
std::filesystem::path index_file_path(const std::filesystem::path& wal_path);

// The sibling the file is written to before it is renamed over it: "graph.hnsw.tmp".
std::filesystem::path index_file_temp_path(const std::filesystem::path& index_file);

// Makes `path` hold `index` stamped with `lsn`, `frame_crc` and the index's dimension and count,
// so that a crash leaves the old file or the new one: removes whatever stands at the temporary
// sibling, creates it afresh, writes and syncs it, renames it over `path` and syncs the directory.
// The caller keeps `index` from changing until `on_saved` is called (once the index is read in
// full, before the sync, also when a later step fails; never when an earlier one does); searches
// may go on throughout. Errors: the errno of a failed file call; invalid_argument when the index
// holds no vectors or cannot be serialized (logged). A failed write removes the temporary file
// (`path` is then as it was, unless only the directory's sync failed after the rename).
[[nodiscard]] std::expected<void, std::error_code> write_index_file(const std::filesystem::path& path,
                                                                    std::uint64_t lsn, std::uint32_t frame_crc,
                                                                    const HnswIndex& index,
                                                                    const std::function<void()>& on_saved = {});

// Removes the temporary sibling of `index_file` that a write cut short by a crash leaves; true when
// there was one. A failure to remove it is logged as a warning.
bool remove_index_file_temp(const std::filesystem::path& index_file);

// The stamp in the header of `path`, read alone: nullopt when the file is absent, shorter than a
// header, or its header fails its checks (magic, version, checksum); a file of the earlier version,
// which may hold vectors no search reaches, is logged as such (info). The body is not read.
[[nodiscard]] std::optional<IndexFileStamp> read_index_file_stamp(const std::filesystem::path& path);

// A loaded file.
struct LoadedIndexFile {
  IndexFileStamp stamp;
  std::unique_ptr<HnswIndex> index;  // never null; holds stamp.count vectors of stamp.dimension
};

// Reads `path` and loads its index: nullopt when there is no such file (silently), or when it
// cannot be read, fails a check (magic, version, a length, the header or body checksum) or its
// index does not load or does not hold what the stamp says (each with a warning, target
// "storage::index::hnsw"). The file is never changed. Whether the stamp fits the log is the
// caller's question.
[[nodiscard]] std::optional<LoadedIndexFile> read_index_file(const std::filesystem::path& path);

}  // namespace storage::index::hnsw
