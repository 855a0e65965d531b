#include "storage/snapshot/snapshot_catalog.h"

#include <chrono>
#include <limits>
#include <utility>

#include "core/log/log.h"
#include "snapshot/catalog_format.h"
#include "snapshot/replace_file.h"
#include "storage/archive/archive_validator.h"
#include "storage/archive/archive_writer.h"
#include "storage/snapshot/file_names.h"
#include "storage/snapshot/snapshot_id.h"

namespace storage::snapshot {

namespace {

namespace format = catalog_format;
constexpr std::string_view kLogTarget = "storage::snapshot";

SnapshotError error_of(SnapshotErrc code) { return SnapshotError{code, {}, {}}; }

}  // namespace

std::uint64_t now_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

SnapshotCatalog::SnapshotCatalog(std::optional<std::filesystem::path> path, std::vector<SnapshotCatalogEntry> entries)
    : path_(std::move(path)), entries_(std::move(entries)) {}

std::expected<SnapshotCatalog, SnapshotError> SnapshotCatalog::load(const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  // Only a missing file means that there is no catalog yet; any other failure may hide the
  // history, and the first write would then replace it.
  if (!bytes && bytes.error() == std::errc::no_such_file_or_directory) return SnapshotCatalog(path);
  if (!bytes) {
    core::log::error(kLogTarget, "snapshot catalog cannot be read",
                     {{"path", path.string()}, {"errno", bytes.error().value()}});
    return std::unexpected(SnapshotError::from_io(bytes.error()));
  }
  auto entries = decode(*bytes);
  if (!entries) {
    core::log::error(kLogTarget, "snapshot catalog does not decode",
                     {{"path", path.string()}, {"size", bytes->size()}});
    return std::unexpected(entries.error());
  }
  return SnapshotCatalog(path, std::move(*entries));
}

std::expected<bool, SnapshotError> SnapshotCatalog::record(std::uint64_t lsn, std::uint64_t created_at_ms) {
  if (!entries_.empty() && entries_.back().lsn >= lsn) return false;
  entries_.push_back(SnapshotCatalogEntry{format_snapshot_id(lsn), lsn, created_at_ms});
  unwritten_ = true;
  if (auto persisted = persist(); !persisted) return std::unexpected(persisted.error());
  return true;
}

std::expected<void, SnapshotError> SnapshotCatalog::persist() {
  if (!path_) {
    unwritten_ = false;
    return {};
  }
  if (const auto parent = path_->parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      core::log::error(kLogTarget, "snapshot catalog directory cannot be created",
                       {{"path", parent.string()}, {"errno", ec.value()}});
      return std::unexpected(SnapshotError::from_io(ec));
    }
  }
  auto bytes = encode(entries_);
  if (!bytes) return std::unexpected(bytes.error());
  const auto temp = catalog_temp_path(*path_);
  if (auto replaced = replace_file(*path_, temp, *bytes); !replaced) {
    core::log::error(kLogTarget, "snapshot catalog cannot be written",
                     {{"path", path_->string()}, {"temp", temp.string()}, {"errno", replaced.error().value()}});
    return std::unexpected(SnapshotError::from_io(replaced.error()));
  }
  unwritten_ = false;
  return {};
}

bool SnapshotCatalog::drop_entries_after(std::uint64_t lsn) {
  const bool dropped = std::erase_if(entries_, [lsn](const SnapshotCatalogEntry& e) { return e.lsn > lsn; }) > 0;
  if (dropped) unwritten_ = true;
  return dropped;
}

std::expected<std::vector<std::byte>, SnapshotError> SnapshotCatalog::encode(
    std::span<const SnapshotCatalogEntry> entries) {
  if (entries.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(error_of(SnapshotErrc::Serialization));
  }
  archive::ArchiveWriter w;
  std::vector<archive::StrPart> ids;
  ids.reserve(entries.size());
  for (const SnapshotCatalogEntry& e : entries) {
    auto id = w.put_str(e.snapshot_id);
    if (!id) return std::unexpected(error_of(SnapshotErrc::Serialization));
    ids.push_back(*id);
  }
  w.pad_to(format::kEntryAlign);
  const std::uint64_t array = w.put_zeros(entries.size() * format::kEntrySize);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::uint64_t at = array + i * format::kEntrySize;
    if (!w.set_str(at + format::kSnapshotId, ids[i])) return std::unexpected(error_of(SnapshotErrc::Serialization));
    w.set_u64(at + format::kLsn, entries[i].lsn);
    w.set_u64(at + format::kCreatedAt, entries[i].created_at_ms);
  }
  // Invariant: the array ends at a multiple of 8, so the root follows it without padding.
  const std::uint64_t root = w.put_zeros(format::kRootSize);
  if (!w.set_vec(root, archive::VecPart{array, static_cast<std::uint32_t>(entries.size())})) {
    return std::unexpected(error_of(SnapshotErrc::Serialization));
  }
  return w.finish();
}

std::expected<std::vector<SnapshotCatalogEntry>, SnapshotError> SnapshotCatalog::decode(
    std::span<const std::byte> bytes) {
  const SnapshotError invalid = error_of(SnapshotErrc::Deserialization);
  if (bytes.size() < format::kRootSize) return std::unexpected(invalid);
  const std::uint64_t root = bytes.size() - format::kRootSize;
  if (root % format::kRootAlign != 0) return std::unexpected(invalid);
  archive::ArchiveValidator v(bytes, root);
  const bool valid = v.check_vec_with_parts(root, format::kEntrySize, format::kEntryAlign, [&](std::uint64_t at) {
    return v.check_str(at + format::kSnapshotId);
  });
  if (!valid) return std::unexpected(invalid);

  const archive::VecPart array = archive::read_vec(bytes, root);
  std::vector<SnapshotCatalogEntry> entries;
  entries.reserve(array.count);
  for (std::uint64_t i = 0; i < array.count; ++i) {
    const std::uint64_t at = array.position + i * format::kEntrySize;
    entries.push_back(SnapshotCatalogEntry{std::string(archive::read_str(bytes, at + format::kSnapshotId)),
                                           archive::load<std::uint64_t>(bytes, at + format::kLsn),
                                           archive::load<std::uint64_t>(bytes, at + format::kCreatedAt)});
  }
  return entries;
}

const SnapshotCatalogEntry* SnapshotCatalog::entry_as_of(std::span<const SnapshotCatalogEntry> entries,
                                                         std::int64_t t) noexcept {
  // Bisection for the first entry later than `t`; the one before it is the answer.
  std::size_t lo = 0;
  std::size_t hi = entries.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (static_cast<std::int64_t>(entries[mid].created_at_ms) <= t) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo == 0 ? nullptr : &entries[lo - 1];
}

}  // namespace storage::snapshot
