#include "storage/snapshot/snapshot_catalog.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <utility>

#include "core/io/posix.h"
#include "core/log/log.h"
#include "snapshot/catalog_format.h"
#include "snapshot/replace_file.h"
#include "storage/archive/archive_validator.h"
#include "storage/archive/archive_writer.h"
#include "storage/snapshot/catalog_journal.h"
#include "storage/snapshot/file_names.h"
#include "storage/snapshot/snapshot_id.h"

namespace storage::snapshot {

namespace {

namespace format = catalog_format;
namespace journal = catalog_journal;
constexpr std::string_view kLogTarget = "storage::snapshot";

SnapshotError error_of(SnapshotErrc code) { return SnapshotError{code, {}, {}}; }

}  // namespace

std::uint64_t now_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

SnapshotCatalog::SnapshotCatalog(std::optional<std::filesystem::path> path, std::vector<SnapshotCatalogEntry> entries,
                                 std::size_t min_journal_records)
    : path_(std::move(path)),
      entries_(std::move(entries)),
      min_journal_records_(min_journal_records),
      written_(entries_.size()) {}

SnapshotCatalog::SnapshotCatalog(SnapshotCatalog&& other) noexcept
    : path_(std::move(other.path_)),
      entries_(std::move(other.entries_)),
      min_journal_records_(other.min_journal_records_),
      written_(other.written_),
      rewrite_needed_(other.rewrite_needed_),
      catalog_file_exists_(other.catalog_file_exists_),
      catalog_entries_(other.catalog_entries_),
      journal_fd_(std::exchange(other.journal_fd_, -1)),
      journal_bytes_(other.journal_bytes_),
      journal_records_(other.journal_records_),
      journal_trusted_(other.journal_trusted_),
      ahead_(std::move(other.ahead_)),
      step_(std::move(other.step_)) {}

SnapshotCatalog& SnapshotCatalog::operator=(SnapshotCatalog&& other) noexcept {
  if (this == &other) return *this;
  close_journal();
  path_ = std::move(other.path_);
  entries_ = std::move(other.entries_);
  min_journal_records_ = other.min_journal_records_;
  written_ = other.written_;
  rewrite_needed_ = other.rewrite_needed_;
  catalog_file_exists_ = other.catalog_file_exists_;
  catalog_entries_ = other.catalog_entries_;
  journal_fd_ = std::exchange(other.journal_fd_, -1);
  journal_bytes_ = other.journal_bytes_;
  journal_records_ = other.journal_records_;
  journal_trusted_ = other.journal_trusted_;
  ahead_ = std::move(other.ahead_);
  step_ = std::move(other.step_);
  return *this;
}

SnapshotCatalog::~SnapshotCatalog() { close_journal(); }

void SnapshotCatalog::close_journal() noexcept {
  // Every byte that counts was synced before it was counted, so a failed close loses nothing.
  if (journal_fd_ >= 0) ::close(journal_fd_);
  journal_fd_ = -1;
}

std::expected<SnapshotCatalog, SnapshotError> SnapshotCatalog::load(const std::filesystem::path& path,
                                                                    std::size_t min_journal_records) {
  auto bytes = read_whole_file(path);
  // Only a missing file means that there is no catalog yet; any other failure may hide the
  // history, and the first write would then replace it.
  const bool absent = !bytes && bytes.error() == std::errc::no_such_file_or_directory;
  if (!bytes && !absent) {
    core::log::error(kLogTarget, "snapshot catalog cannot be read",
                     {{"path", path.string()}, {"errno", bytes.error().value()}});
    return std::unexpected(SnapshotError::from_io(bytes.error()));
  }
  std::vector<SnapshotCatalogEntry> entries;
  if (!absent) {
    auto decoded = decode(*bytes);
    if (!decoded) {
      core::log::error(kLogTarget, "snapshot catalog does not decode",
                       {{"path", path.string()}, {"size", bytes->size()}});
      return std::unexpected(decoded.error());
    }
    entries = std::move(*decoded);
  }
  const std::size_t in_file = entries.size();

  const std::filesystem::path journal_path = catalog_journal_path(path);
  auto journal = read_whole_file(journal_path);
  if (!journal && journal.error() != std::errc::no_such_file_or_directory) {
    core::log::error(kLogTarget, "snapshot catalog journal cannot be read",
                     {{"path", journal_path.string()}, {"errno", journal.error().value()}});
    return std::unexpected(SnapshotError::from_io(journal.error()));
  }
  journal::JournalPrefix prefix;
  if (journal) {
    prefix = journal::read_prefix(*journal);
    if (prefix.valid_bytes < journal->size()) {
      core::log::warn(kLogTarget, "snapshot catalog journal ends in a damaged record; cutting it at the next write",
                      {{"path", journal_path.string()}, {"size", journal->size()}, {"valid", prefix.valid_bytes}});
    }
  }
  for (const journal::JournalRecord& r : prefix.records) {
    // Records at or below the file's last lsn are in the file already: a rewrite stopped before it
    // emptied the journal.
    if (!entries.empty() && r.lsn <= entries.back().lsn) continue;
    entries.push_back(SnapshotCatalogEntry{format_snapshot_id(r.lsn), r.lsn, r.created_at_ms});
  }

  SnapshotCatalog catalog(path, std::move(entries), min_journal_records);
  catalog.catalog_file_exists_ = !absent;
  catalog.catalog_entries_ = in_file;
  catalog.journal_bytes_ = prefix.valid_bytes;
  catalog.journal_records_ = prefix.records.size();
  return catalog;
}

std::uint64_t SnapshotCatalog::not_before_last(std::uint64_t created_at_ms) const noexcept {
  // A clock set back would otherwise give a later position an earlier time, and an instant before
  // the step would find it: a state from its future. One millisecond later than the last entry,
  // not its own time, so that the last entry's instant keeps finding the last entry.
  if (entries_.empty() || created_at_ms >= entries_.back().created_at_ms) return created_at_ms;
  return entries_.back().created_at_ms + 1;
}

std::expected<bool, SnapshotError> SnapshotCatalog::record(std::uint64_t lsn, std::uint64_t created_at_ms) {
  if (!entries_.empty() && entries_.back().lsn >= lsn) return false;
  created_at_ms = not_before_last(created_at_ms);
  entries_.push_back(SnapshotCatalogEntry{format_snapshot_id(lsn), lsn, created_at_ms});
  if (auto written = write_unwritten(); !written) return std::unexpected(written.error());
  return true;
}

std::expected<void, SnapshotError> SnapshotCatalog::write_unwritten() {
  if (!has_unwritten()) return {};
  if (!path_ || rewrite_needed_ || !catalog_file_exists_ || !journal_trusted_) return persist();
  if (auto appended = append_to_journal(); !appended) return appended;
  fold_if_due();
  return {};
}

void SnapshotCatalog::fold_if_due() {
  if (journal_records_ < std::max(min_journal_records_, catalog_entries_)) return;
  // Every entry is on disk in the journal already; a failed rewrite is tried again at the next
  // entry.
  if (auto folded = persist(); !folded) {
    core::log::swallow(kLogTarget, "snapshot catalog journal not folded into the catalog file yet",
                       message(folded.error()), {{"journal_records", journal_records_}});
  }
}

std::expected<bool, SnapshotError> SnapshotCatalog::write_ahead(std::uint64_t lsn, std::uint64_t created_at_ms) {
  ahead_.reset();
  if (!path_ || has_unwritten() || !catalog_file_exists_ || !journal_trusted_) return false;
  if (!entries_.empty() && entries_.back().lsn >= lsn) return false;
  const SnapshotCatalogEntry entry{format_snapshot_id(lsn), lsn, not_before_last(created_at_ms)};
  const std::uint64_t bytes_before = journal_bytes_;
  const std::size_t records_before = journal_records_;
  auto appended = append_records(std::span(&entry, 1));
  ahead_ = Ahead{entry, appended.has_value(), bytes_before, records_before};
  if (!appended) return std::unexpected(appended.error());
  return true;
}

std::expected<void, SnapshotError> SnapshotCatalog::adopt_ahead() {
  if (!ahead_) return {};
  const Ahead ahead = std::move(*ahead_);
  ahead_.reset();
  entries_.push_back(ahead.entry);
  if (!ahead.written) return write_unwritten();
  written_ = entries_.size();
  fold_if_due();
  return {};
}

void SnapshotCatalog::drop_ahead() {
  if (!ahead_) return;
  const Ahead ahead = std::move(*ahead_);
  ahead_.reset();
  if (!ahead.written) return;
  // The journal names a position that the log does not hold, and a later frame may take its lsn:
  // cut the record off again. If that fails, the next write rewrites the catalog file and empties
  // the journal instead of appending; a crash before either leaves a record past the log's end,
  // which the open drops.
  std::error_code failed;
  if (auto cut = core::io::truncate_fd(journal_fd_, ahead.bytes_before); !cut) {
    failed = cut.error();
  } else if (auto synced = core::io::sync_fd(journal_fd_); !synced) {
    failed = synced.error();
  }
  if (failed) {
    journal_trusted_ = false;
    close_journal();
    core::log::error(kLogTarget, "snapshot catalog journal record of a failed commit cannot be cut",
                     {{"path", catalog_journal_path(*path_).string()}, {"lsn", ahead.entry.lsn}, {"errno", failed.value()}});
    return;
  }
  journal_bytes_ = ahead.bytes_before;
  journal_records_ = ahead.records_before;
}

std::expected<void, SnapshotError> SnapshotCatalog::append_to_journal() {
  auto appended = append_records(std::span(entries_).subspan(written_));
  if (!appended) return appended;
  written_ = entries_.size();
  return {};
}

std::expected<void, SnapshotError> SnapshotCatalog::append_records(std::span<const SnapshotCatalogEntry> records) {
  const std::filesystem::path journal_path = catalog_journal_path(*path_);
  const auto fail = [&](std::error_code ec, std::string_view what) -> std::expected<void, SnapshotError> {
    // The bytes on disk are unknown now; the next write rewrites the catalog file instead.
    journal_trusted_ = false;
    close_journal();
    core::log::error(kLogTarget, "snapshot catalog journal cannot be written",
                     {{"path", journal_path.string()}, {"step", what}, {"errno", ec.value()}});
    return std::unexpected(SnapshotError::from_io(ec));
  };
  bool created = false;
  if (journal_fd_ < 0) {
    journal_fd_ = ::open(journal_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (journal_fd_ < 0 && errno == ENOENT) {
      journal_fd_ = ::open(journal_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      created = journal_fd_ >= 0;
    }
    if (journal_fd_ < 0) return fail(core::io::last_error(), "open");
    // Cut whatever follows the valid prefix (a torn record), so that appends follow it directly.
    if (auto cut = core::io::truncate_fd(journal_fd_, journal_bytes_); !cut) return fail(cut.error(), "cut");
  }
  std::vector<std::byte> bytes;
  if (journal_bytes_ == 0) bytes.assign(journal::kMagic.begin(), journal::kMagic.end());
  for (const SnapshotCatalogEntry& e : records) {
    const journal::RecordBytes record = journal::encode_record({e.lsn, e.created_at_ms});
    bytes.insert(bytes.end(), record.begin(), record.end());
  }
  if (auto w = core::io::write_all(journal_fd_, bytes); !w) return fail(w.error(), "write");
  reached("journal written");
  if (auto synced = core::io::sync_fd(journal_fd_); !synced) return fail(synced.error(), "sync");
  reached("journal synced");
  if (created) {
    if (auto dir = core::io::sync_directory(journal_path.parent_path()); !dir) return fail(dir.error(), "directory sync");
    reached("journal directory synced");
  }
  journal_bytes_ += bytes.size();
  journal_records_ += records.size();
  return {};
}

std::expected<void, SnapshotError> SnapshotCatalog::empty_journal() {
  const std::filesystem::path journal_path = catalog_journal_path(*path_);
  if (journal_fd_ < 0) {
    journal_fd_ = ::open(journal_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (journal_fd_ < 0 && errno == ENOENT) {
      journal_bytes_ = 0;
      journal_records_ = 0;
      journal_trusted_ = true;
      return {};
    }
  }
  std::error_code failed;
  if (journal_fd_ < 0) {
    failed = core::io::last_error();
  } else if (auto cut = core::io::truncate_fd(journal_fd_, 0); !cut) {
    failed = cut.error();
  } else {
    reached("journal emptied");
    if (auto synced = core::io::sync_fd(journal_fd_); !synced) failed = synced.error();
  }
  if (failed) {
    journal_trusted_ = false;
    close_journal();
    core::log::error(kLogTarget, "snapshot catalog journal cannot be emptied",
                     {{"path", journal_path.string()}, {"errno", failed.value()}});
    return std::unexpected(SnapshotError::from_io(failed));
  }
  reached("journal emptied and synced");
  journal_bytes_ = 0;
  journal_records_ = 0;
  journal_trusted_ = true;
  return {};
}

std::expected<void, SnapshotError> SnapshotCatalog::persist() {
  if (!path_) {
    written_ = entries_.size();
    rewrite_needed_ = false;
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
  if (auto replaced = replace_file(*path_, temp, *bytes, step_); !replaced) {
    core::log::error(kLogTarget, "snapshot catalog cannot be written",
                     {{"path", path_->string()}, {"temp", temp.string()}, {"errno", replaced.error().value()}});
    return std::unexpected(SnapshotError::from_io(replaced.error()));
  }
  // The file holds every entry from here on; the journal only repeats some of them, which the
  // loader skips, until it is emptied.
  catalog_file_exists_ = true;
  catalog_entries_ = entries_.size();
  written_ = entries_.size();
  rewrite_needed_ = false;
  return empty_journal();
}

std::expected<void, SnapshotError> SnapshotCatalog::compact() {
  if (journal_records_ == 0 && journal_trusted_ && !has_unwritten()) return {};
  return persist();
}

bool SnapshotCatalog::drop_entries_after(std::uint64_t lsn) {
  const std::size_t before = entries_.size();
  std::erase_if(entries_, [lsn](const SnapshotCatalogEntry& e) { return e.lsn > lsn; });
  if (entries_.size() < written_) {
    written_ = entries_.size();
    rewrite_needed_ = true;
  }
  return entries_.size() < before;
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
