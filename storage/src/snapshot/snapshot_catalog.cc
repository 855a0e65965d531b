#include "storage/snapshot/snapshot_catalog.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <random>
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
#include "wal/crc32.h"

namespace storage::snapshot {

namespace {

namespace format = catalog_format;
namespace journal = catalog_journal;
constexpr std::string_view kLogTarget = "storage::snapshot";

SnapshotError error_of(SnapshotErrc code) { return SnapshotError{code, {}, {}}; }

std::uint64_t new_catalog_id() {
  std::random_device random;
  std::uint64_t id = 0;
  while (id == 0) id = (std::uint64_t{random()} << 32) ^ random();
  return id;
}

// The catalog file's header, when it has one (see catalog_format.h).
struct FileHeader {
  std::uint64_t catalog_id = 0;
  std::vector<std::uint64_t> unplaced;
  std::size_t size = 0;
  // The frames the file names; nullopt for a header of version 02.
  std::optional<LogBinding> binding;

  // Whether the header is of the version this code writes: it names frames by their stored
  // checksums.
  bool current() const noexcept { return binding && binding->form == wal::StampForm::Stored; }
};

bool starts_with(std::span<const std::byte> bytes, std::span<const std::byte> magic) {
  return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}

std::vector<std::uint64_t> load_lsns(std::span<const std::byte> bytes, std::size_t at, std::uint64_t count) {
  std::vector<std::uint64_t> lsns;
  lsns.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) lsns.push_back(archive::load<std::uint64_t>(bytes, at + i * sizeof(std::uint64_t)));
  return lsns;
}

// The header at the start of `bytes`: nullopt when the file has none (the bare encoding of an
// earlier version), Deserialization when it is cut or damaged, or (versions 03 and 04) any byte of
// the file fails the checksum.
std::expected<std::optional<FileHeader>, SnapshotError> read_file_header(std::span<const std::byte> bytes) {
  const SnapshotError invalid = error_of(SnapshotErrc::Deserialization);
  const bool current = starts_with(bytes, format::kHeaderMagic);
  if (current || starts_with(bytes, format::kHeaderMagicV3)) {
    if (bytes.size() < format::kHeaderUnplaced) return std::unexpected(invalid);
    if (archive::load<std::uint32_t>(bytes, format::kHeaderCrc) != wal::crc32(bytes.subspan(format::kHeaderUnplacedCount))) {
      return std::unexpected(invalid);
    }
    const std::uint64_t count = archive::load<std::uint32_t>(bytes, format::kHeaderUnplacedCount);
    const std::uint64_t size = format::kHeaderUnplaced + count * sizeof(std::uint64_t);
    if (bytes.size() < size) return std::unexpected(invalid);
    const LogBinding binding{{archive::load<std::uint64_t>(bytes, format::kHeaderFirstLsn),
                              archive::load<std::uint32_t>(bytes, format::kHeaderFirstCrc)},
                             {archive::load<std::uint64_t>(bytes, format::kHeaderLastLsn),
                              archive::load<std::uint32_t>(bytes, format::kHeaderLastCrc)},
                             current ? wal::StampForm::Stored : wal::StampForm::Plaintext};
    return FileHeader{archive::load<std::uint64_t>(bytes, format::kHeaderCatalogId),
                      load_lsns(bytes, format::kHeaderUnplaced, count), size, binding};
  }
  if (!starts_with(bytes, format::kHeaderMagicV2)) return std::nullopt;
  if (bytes.size() < format::kHeaderV2Unplaced) return std::unexpected(invalid);
  const std::uint64_t count = archive::load<std::uint32_t>(bytes, format::kHeaderV2UnplacedCount);
  const std::uint64_t crc_at = format::kHeaderV2Unplaced + count * sizeof(std::uint64_t);
  if (bytes.size() < crc_at + format::kHeaderV2Trailer) return std::unexpected(invalid);
  if (archive::load<std::uint32_t>(bytes, crc_at) != wal::crc32(bytes.first(crc_at))) return std::unexpected(invalid);
  return FileHeader{archive::load<std::uint64_t>(bytes, format::kHeaderV2CatalogId),
                    load_lsns(bytes, format::kHeaderV2Unplaced, count), crc_at + format::kHeaderV2Trailer, std::nullopt};
}

}  // namespace

std::uint64_t now_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

SnapshotCatalog::SnapshotCatalog(std::optional<std::filesystem::path> path, std::vector<SnapshotCatalogEntry> entries,
                                 std::size_t min_journal_records)
    : path_(std::move(path)),
      journal_dir_(path_ ? catalog_journal_path(*path_).parent_path() : std::filesystem::path()),
      entries_(std::move(entries)),
      min_journal_records_(min_journal_records),
      written_(entries_.size()),
      catalog_id_(new_catalog_id()) {}

SnapshotCatalog::SnapshotCatalog(SnapshotCatalog&& other) noexcept
    : path_(std::move(other.path_)),
      journal_dir_(std::move(other.journal_dir_)),
      entries_(std::move(other.entries_)),
      min_journal_records_(other.min_journal_records_),
      written_(other.written_),
      rewrite_needed_(other.rewrite_needed_),
      catalog_id_(other.catalog_id_),
      binding_(other.binding_),
      file_binding_(other.file_binding_),
      last_entry_from_journal_(other.last_entry_from_journal_),
      past_log_end_(other.past_log_end_),
      catalog_file_exists_(other.catalog_file_exists_),
      catalog_entries_(other.catalog_entries_),
      catalog_last_lsn_(other.catalog_last_lsn_),
      journal_fd_(std::exchange(other.journal_fd_, -1)),
      journal_bytes_(other.journal_bytes_),
      journal_records_(other.journal_records_),
      journal_trusted_(other.journal_trusted_),
      journal_set_aside_(other.journal_set_aside_),
      ahead_(std::move(other.ahead_)),
      step_(std::move(other.step_)) {}

SnapshotCatalog& SnapshotCatalog::operator=(SnapshotCatalog&& other) noexcept {
  if (this == &other) return *this;
  close_journal();
  path_ = std::move(other.path_);
  journal_dir_ = std::move(other.journal_dir_);
  entries_ = std::move(other.entries_);
  min_journal_records_ = other.min_journal_records_;
  written_ = other.written_;
  rewrite_needed_ = other.rewrite_needed_;
  catalog_id_ = other.catalog_id_;
  binding_ = other.binding_;
  file_binding_ = other.file_binding_;
  last_entry_from_journal_ = other.last_entry_from_journal_;
  past_log_end_ = other.past_log_end_;
  catalog_file_exists_ = other.catalog_file_exists_;
  catalog_entries_ = other.catalog_entries_;
  catalog_last_lsn_ = other.catalog_last_lsn_;
  journal_fd_ = std::exchange(other.journal_fd_, -1);
  journal_bytes_ = other.journal_bytes_;
  journal_records_ = other.journal_records_;
  journal_trusted_ = other.journal_trusted_;
  journal_set_aside_ = other.journal_set_aside_;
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
  if (!bytes && bytes.error() == core::io::kNotRegularFile) {
    core::log::error(kLogTarget, "snapshot catalog is not a regular file", {{"path", path.string()}});
    return std::unexpected(error_of(SnapshotErrc::Deserialization));
  }
  if (!bytes && !absent) {
    core::log::error(kLogTarget, "snapshot catalog cannot be read",
                     {{"path", path.string()}, {"errno", bytes.error().value()}});
    return std::unexpected(SnapshotError::from_io(bytes.error()));
  }
  std::vector<SnapshotCatalogEntry> entries;
  std::optional<FileHeader> header;
  if (!absent) {
    auto read_header = read_file_header(*bytes);
    std::expected<std::vector<SnapshotCatalogEntry>, SnapshotError> decoded = std::unexpected(
        error_of(SnapshotErrc::Deserialization));
    if (read_header) {
      const std::size_t body = *read_header ? (*read_header)->size : 0;
      decoded = decode(std::span<const std::byte>(*bytes).subspan(body));
    }
    // Without a header the file is an earlier version's, which starts with the first id (or is the
    // bare root of an empty list): anything else is a header whose magic is damaged.
    if (decoded && read_header && !*read_header &&
        (decoded->empty() ? bytes->size() != format::kRootSize
                          : !std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())
                                 .starts_with(decoded->front().snapshot_id))) {
      decoded = std::unexpected(error_of(SnapshotErrc::Deserialization));
    }
    if (!decoded) {
      core::log::error(kLogTarget, "snapshot catalog does not decode",
                       {{"path", path.string()}, {"size", bytes->size()}});
      return std::unexpected(decoded.error());
    }
    entries = std::move(*decoded);
    header = std::move(*read_header);
    if (header) {
      for (SnapshotCatalogEntry& e : entries) {
        e.unplaced_after = std::binary_search(header->unplaced.begin(), header->unplaced.end(), e.lsn);
      }
    }
  }
  const std::size_t in_file = entries.size();
  const std::uint64_t file_last_lsn = entries.empty() ? 0 : entries.back().lsn;

  const std::filesystem::path journal_path = catalog_journal_path(path);
  auto journal = read_whole_file(journal_path);
  // A FIFO, device, socket or directory in the journal's place is damage, set aside as a damaged
  // header is.
  const bool not_regular =
      !journal && (journal.error() == core::io::kNotRegularFile || journal.error() == std::errc::is_a_directory);
  if (!journal && !not_regular && journal.error() != std::errc::no_such_file_or_directory) {
    core::log::error(kLogTarget, "snapshot catalog journal cannot be read",
                     {{"path", journal_path.string()}, {"errno", journal.error().value()}});
    return std::unexpected(SnapshotError::from_io(journal.error()));
  }
  // Whether the catalog file must be written before the journal is appended to again: it is of an
  // earlier version (one of version 03 holds checksums of plaintext), or the journal was refused or
  // held damage that only the file can remember.
  bool rewrite = !absent && !(header && header->current());
  journal::JournalContents contents;
  if (not_regular) {
    core::log::warn(kLogTarget, "snapshot catalog journal is not a regular file; its records are not used",
                    {{"path", journal_path.string()}});
    rewrite = true;
  } else if (journal && !journal->empty()) {
    contents = journal::read_journal(*journal);
    const char* refused = nullptr;
    if (!contents.header_valid) {
      refused = "snapshot catalog journal header is damaged; its records are not used";
    } else if (const auto& h = contents.header;
               h ? !header || h->catalog_id != header->catalog_id || h->base_entries > in_file ||
                       (h->base_entries > 0 && entries[h->base_entries - 1].lsn != h->base_lsn)
                 : header.has_value()) {
      refused = "snapshot catalog journal belongs to another catalog file; its records are not used";
    }
    if (refused != nullptr) {
      core::log::warn(kLogTarget, refused, {{"path", journal_path.string()}, {"size", journal->size()}});
      contents = {};
      rewrite = true;
    } else if (contents.valid_bytes < journal->size()) {
      core::log::warn(kLogTarget, "snapshot catalog journal ends in a damaged record; cutting it at the next write",
                      {{"path", journal_path.string()}, {"size", journal->size()}, {"valid", contents.valid_bytes}});
    }
  }
  std::size_t next_damage = 0;
  for (std::size_t i = 0; i < contents.records.size(); ++i) {
    const journal::JournalRecord& r = contents.records[i];
    const bool after_damage = next_damage < contents.damaged_before.size() && contents.damaged_before[next_damage] == i;
    if (after_damage) ++next_damage;
    // Records at or below the file's last lsn are in the file already: a rewrite stopped before it
    // emptied the journal.
    if (!entries.empty() && r.lsn <= entries.back().lsn) continue;
    if (after_damage && !entries.empty()) {
      // The damaged records held entries between the last one and this: when it stopped being
      // current is unknown.
      core::log::warn(kLogTarget, "snapshot catalog journal holds a damaged record; instants around it are not placed",
                      {{"path", journal_path.string()}, {"after_lsn", entries.back().lsn}, {"before_lsn", r.lsn}});
      entries.back().unplaced_after = true;
      rewrite = true;
    }
    entries.push_back(SnapshotCatalogEntry{format_snapshot_id(r.lsn), r.lsn, r.created_at_ms});
  }
  const bool last_from_journal = entries.size() > in_file && !contents.records.empty() &&
                                 entries.back().lsn == contents.records.back().lsn;

  SnapshotCatalog catalog(path, std::move(entries), min_journal_records);
  if (header) catalog.catalog_id_ = header->catalog_id;
  if (header && header->binding) catalog.file_binding_ = *header->binding;
  // Plaintext stamps are only checked, never written again: until the log binds it, a rewrite
  // names no frame.
  if (catalog.file_binding_.form == wal::StampForm::Stored) catalog.binding_ = catalog.file_binding_;
  catalog.last_entry_from_journal_ = last_from_journal;
  catalog.catalog_file_exists_ = !absent;
  catalog.catalog_entries_ = in_file;
  catalog.catalog_last_lsn_ = file_last_lsn;
  catalog.journal_bytes_ = contents.valid_bytes;
  catalog.journal_records_ = contents.records.size();
  catalog.rewrite_needed_ = rewrite;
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
  if (next_write_rewrites()) return persist();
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
  // Everything that allocates comes before the record is written: the entry (from lsn 10,000,000
  // on its id does not fit a short string) and room for adopt_ahead to add it. After a good write
  // nothing can throw, so drop_ahead and adopt_ahead know every record that reached the journal.
  if (entries_.size() == entries_.capacity()) entries_.reserve(std::max<std::size_t>(1, 2 * entries_.size()));
  ahead_ = Ahead{SnapshotCatalogEntry{format_snapshot_id(lsn), lsn, not_before_last(created_at_ms)}, false, false,
                 false, journal_bytes_, journal_records_};
  auto written = write_records(std::span(&ahead_->entry, 1));
  if (!written) return std::unexpected(std::move(written.error()));
  ahead_->written = true;
  ahead_->created = *written;
  return true;
}

void SnapshotCatalog::sync_ahead() {
  if (ahead_) sync_written_ahead(*ahead_);
}

void SnapshotCatalog::sync_written_ahead(Ahead& ahead) {
  // After a failed write or sync the journal is untrusted and closed; the record is left to
  // adopt_ahead's write, or to drop_ahead.
  if (!ahead.written || ahead.synced || !journal_trusted_) return;
  ahead.synced = sync_journal(ahead.created).has_value();
}

std::expected<void, SnapshotError> SnapshotCatalog::adopt_ahead() {
  if (!ahead_) return {};
  // The entry joins first, into the room write_ahead made, so that nothing that throws after it (a
  // failed sync's log line, a rewrite) leaves its record in the journal and the entry out of memory.
  Ahead ahead = std::move(*ahead_);
  ahead_.reset();
  entries_.push_back(std::move(ahead.entry));
  sync_written_ahead(ahead);
  // A record whose sync failed is not known to be on disk: the entry is written as an unwritten one.
  if (ahead.synced) written_ = entries_.size();
  if (has_unwritten()) return write_unwritten();
  fold_if_due();
  return {};
}

void SnapshotCatalog::drop_ahead() {
  if (!ahead_) return;
  const Ahead ahead = std::move(*ahead_);
  ahead_.reset();
  if (!ahead.written) return;
  // The journal names a position that the log does not hold, and the log's next frame takes its
  // lsn: cut the record off again. If that cannot be done (a failed sync closed the journal, or
  // the cut or its sync fails), the record stays until a rewrite empties the journal, and no frame
  // may take its lsn before (clear_past_log_end); a crash before either leaves a record past the
  // log's end, which the open drops.
  std::error_code failed;
  if (journal_fd_ < 0) {
    failed = std::make_error_code(std::errc::bad_file_descriptor);  // closed by the record's failed sync
  } else if (auto cut = core::io::truncate_fd(journal_fd_, ahead.bytes_before); !cut) {
    failed = cut.error();
  } else if (auto synced = core::io::sync_fd(journal_fd_); !synced) {
    failed = synced.error();
  }
  if (failed) {
    journal_trusted_ = false;
    past_log_end_ = true;
    close_journal();
    core::log::error(kLogTarget, "snapshot catalog journal record of a failed commit cannot be cut",
                     {{"path", catalog_journal_path(*path_).string()}, {"lsn", ahead.entry.lsn}, {"errno", failed.value()}});
    return;
  }
  journal_bytes_ = ahead.bytes_before;
  journal_records_ = ahead.records_before;
}

std::expected<void, SnapshotError> SnapshotCatalog::clear_past_log_end() {
  if (!past_log_end_) return {};
  return persist();
}

void SnapshotCatalog::note_durable_frame(const wal::FrameStamp& frame) noexcept {
  if (binding_.first.lsn == 0) binding_.first = frame;
  binding_.last = frame;
}

std::expected<void, SnapshotError> SnapshotCatalog::append_to_journal() {
  auto appended = append_records(std::span(entries_).subspan(written_));
  if (!appended) return appended;
  written_ = entries_.size();
  return {};
}

std::expected<void, SnapshotError> SnapshotCatalog::append_records(std::span<const SnapshotCatalogEntry> records) {
  auto created = write_records(records);
  if (!created) return std::unexpected(created.error());
  return sync_journal(*created);
}

std::unexpected<SnapshotError> SnapshotCatalog::journal_failed(std::error_code ec, std::string_view step) {
  // The bytes on disk are unknown now; the next write rewrites the catalog file instead.
  journal_trusted_ = false;
  close_journal();
  core::log::error(kLogTarget, "snapshot catalog journal cannot be written",
                   {{"path", catalog_journal_path(*path_).string()}, {"step", step}, {"errno", ec.value()}});
  return std::unexpected(SnapshotError::from_io(ec));
}

std::expected<bool, SnapshotError> SnapshotCatalog::write_records(std::span<const SnapshotCatalogEntry> records) {
  const std::filesystem::path journal_path = catalog_journal_path(*path_);
  bool created = false;
  if (journal_fd_ < 0) {
    journal_fd_ = core::io::open_regular_file(journal_path, O_WRONLY | O_APPEND).value_or(-1);
    if (journal_fd_ < 0 && errno == ENOENT) {
      journal_fd_ = ::open(journal_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      created = journal_fd_ >= 0;
    }
    if (journal_fd_ < 0) return journal_failed(core::io::last_error(), "open");
    // Cut whatever follows the valid prefix (a torn record), so that appends follow it directly.
    if (auto cut = core::io::truncate_fd(journal_fd_, journal_bytes_); !cut) return journal_failed(cut.error(), "cut");
  }
  std::vector<std::byte> bytes;
  if (journal_bytes_ == 0) {
    const journal::HeaderBytes header = journal::encode_header({catalog_id_, catalog_entries_, catalog_last_lsn_});
    bytes.assign(header.begin(), header.end());
  }
  for (const SnapshotCatalogEntry& e : records) {
    const journal::RecordBytes record = journal::encode_record({e.lsn, e.created_at_ms});
    bytes.insert(bytes.end(), record.begin(), record.end());
  }
  if (auto w = core::io::write_all(journal_fd_, bytes); !w) return journal_failed(w.error(), "write");
  reached("journal written");
  journal_bytes_ += bytes.size();
  journal_records_ += records.size();
  return created;
}

std::expected<void, SnapshotError> SnapshotCatalog::sync_journal(bool created) {
  if (auto synced = core::io::sync_fd(journal_fd_); !synced) return journal_failed(synced.error(), "sync");
  reached("journal synced");
  if (created) {
    if (auto synced = core::io::sync_directory(journal_dir_); !synced) {
      return journal_failed(synced.error(), "directory sync");
    }
    reached("journal directory synced");
  }
  return {};
}

std::expected<void, SnapshotError> SnapshotCatalog::empty_journal() {
  const std::filesystem::path journal_path = catalog_journal_path(*path_);
  std::error_code failed;
  if (journal_fd_ < 0) {
    auto opened = core::io::open_regular_file(journal_path, O_WRONLY | O_APPEND);
    if (opened) {
      journal_fd_ = *opened;
    } else if (opened.error() == std::errc::no_such_file_or_directory) {
      journal_emptied();
      return {};
    } else if (opened.error() == core::io::kNotRegularFile || opened.error() == std::errc::is_a_directory) {
      set_journal_aside(journal_path, opened.error() == std::errc::is_a_directory);
      return {};
    } else {
      failed = opened.error();
    }
  }
  if (!failed) {
    if (auto cut = core::io::truncate_fd(journal_fd_, 0); !cut) {
      failed = cut.error();
    } else {
      reached("journal emptied");
      if (auto synced = core::io::sync_fd(journal_fd_); !synced) failed = synced.error();
    }
  }
  if (failed) {
    journal_trusted_ = false;
    close_journal();
    core::log::error(kLogTarget, "snapshot catalog journal cannot be emptied",
                     {{"path", journal_path.string()}, {"errno", failed.value()}});
    return std::unexpected(SnapshotError::from_io(failed));
  }
  reached("journal emptied and synced");
  journal_emptied();
  return {};
}

void SnapshotCatalog::journal_emptied() noexcept {
  journal_bytes_ = 0;
  journal_records_ = 0;
  journal_trusted_ = true;
  journal_set_aside_ = false;
  past_log_end_ = false;
}

void SnapshotCatalog::set_journal_aside(const std::filesystem::path& journal_path, bool directory) {
  // Something other than a file in the journal's place holds nothing of ours: it goes (a directory
  // only when it is empty), and the journal starts again as a file.
  if ((directory ? ::rmdir(journal_path.c_str()) : ::unlink(journal_path.c_str())) == 0 || errno == ENOENT) {
    journal_emptied();
    return;
  }
  // What cannot go (a directory holding files, a device we may not unlink) is left as it is. No
  // load ever reads it as a journal, so it names no position, and nothing holds the log's frames
  // back for it. While it stands, no journal is written: every write rewrites the catalog file,
  // which then holds every entry, and tries to remove it again.
  const int cause = errno;
  if (!journal_set_aside_) {
    core::log::warn(kLogTarget,
                    "snapshot catalog journal's place holds something other than a file that cannot be removed; it "
                    "is left as it is, and every catalog write rewrites the catalog file until it is gone",
                    {{"path", journal_path.string()}, {"catalog", path_->string()}, {"errno", cause}});
  }
  journal_emptied();
  journal_trusted_ = false;
  journal_set_aside_ = true;
}

std::expected<void, SnapshotError> SnapshotCatalog::persist() {
  if (!path_) {
    written_ = entries_.size();
    rewrite_needed_ = false;
    past_log_end_ = false;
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
  auto bytes = encode_file();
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
  catalog_last_lsn_ = entries_.empty() ? 0 : entries_.back().lsn;
  file_binding_ = binding_;
  written_ = entries_.size();
  rewrite_needed_ = false;
  return empty_journal();
}

std::expected<void, SnapshotError> SnapshotCatalog::compact() {
  if (journal_records_ == 0 && journal_trusted_ && !has_unwritten()) return {};
  return persist();
}

bool SnapshotCatalog::drop_entries_after(std::uint64_t lsn) {
  // A catalog file bound to a frame past the log's end would be checked against whatever frame
  // the log writes at that lsn next, and taken for another log's.
  const bool bound_past_end = file_binding_.first.lsn > lsn || file_binding_.last.lsn > lsn;
  if (bound_past_end) {
    rewrite_needed_ = true;
    past_log_end_ = true;
  }
  // Nor may the rewrite name such a frame; the log binds the catalog again (bind_to_log).
  if (binding_.first.lsn > lsn || binding_.last.lsn > lsn) binding_ = LogBinding{};
  const std::size_t before = entries_.size();
  const bool maybe_ahead_of_its_frame =
      last_entry_from_journal_ && !entries_.empty() && entries_.back().lsn == lsn + 1;
  std::erase_if(entries_, [lsn](const SnapshotCatalogEntry& e) { return e.lsn > lsn; });
  if (entries_.size() == before) return bound_past_end;
  // The removed entries are in the files until a rewrite succeeds.
  past_log_end_ = true;
  last_entry_from_journal_ = false;
  written_ = std::min(written_, entries_.size());
  rewrite_needed_ = true;
  if (!entries_.empty() && !(maybe_ahead_of_its_frame && before - entries_.size() == 1)) {
    entries_.back().unplaced_after = true;
  }
  return true;
}

bool SnapshotCatalog::note_unrecorded_until(std::uint64_t lsn) noexcept {
  if (entries_.empty() || entries_.back().lsn >= lsn) return false;
  entries_.back().unplaced_after = true;
  rewrite_needed_ = true;
  return true;
}

std::expected<std::vector<std::byte>, SnapshotError> SnapshotCatalog::encode_file() const {
  std::vector<std::uint64_t> unplaced;
  for (const SnapshotCatalogEntry& e : entries_) {
    if (e.unplaced_after) unplaced.push_back(e.lsn);
  }
  if (unplaced.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(error_of(SnapshotErrc::Serialization));
  }
  auto body = encode(entries_);
  if (!body) return body;
  std::vector<std::byte> bytes(format::kHeaderUnplaced + unplaced.size() * sizeof(std::uint64_t));
  std::copy(format::kHeaderMagic.begin(), format::kHeaderMagic.end(), bytes.begin());
  archive::store<std::uint32_t>(bytes, format::kHeaderUnplacedCount, static_cast<std::uint32_t>(unplaced.size()));
  archive::store<std::uint64_t>(bytes, format::kHeaderCatalogId, catalog_id_);
  archive::store<std::uint64_t>(bytes, format::kHeaderFirstLsn, binding_.first.lsn);
  archive::store<std::uint64_t>(bytes, format::kHeaderLastLsn, binding_.last.lsn);
  archive::store<std::uint32_t>(bytes, format::kHeaderFirstCrc, binding_.first.crc);
  archive::store<std::uint32_t>(bytes, format::kHeaderLastCrc, binding_.last.crc);
  for (std::size_t i = 0; i < unplaced.size(); ++i) {
    archive::store<std::uint64_t>(bytes, format::kHeaderUnplaced + i * sizeof(std::uint64_t), unplaced[i]);
  }
  bytes.insert(bytes.end(), body->begin(), body->end());
  const auto covered = std::span<const std::byte>(bytes).subspan(format::kHeaderUnplacedCount);
  archive::store<std::uint32_t>(bytes, format::kHeaderCrc, wal::crc32(covered));
  return bytes;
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
