#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "storage/snapshot/snapshot_error.h"
#include "storage/wal/frame_stamp.h"

namespace storage::snapshot {

// When one durable log position was first recorded. A plain value.
struct SnapshotCatalogEntry {
  std::string snapshot_id;         // the snapshot id of `lsn`
  std::uint64_t lsn = 0;
  std::uint64_t created_at_ms = 0;  // wall-clock milliseconds since the Unix epoch
  // Entries recorded after this one and before the next were lost (a damaged or refused journal,
  // entries that never reached the disk before the process ended): which position was current
  // from this entry's time until the next entry's is unknown.
  bool unplaced_after = false;

  friend bool operator==(const SnapshotCatalogEntry&, const SnapshotCatalogEntry&) = default;
};

// The two frames of the graph log that bind a catalog file to the log it describes
// (catalog_format.h): the log's first frame and a durable frame of it, the newest the catalog knew
// of when it wrote the file. Lsn 0: no frame (the log had none). The stamps are the frames' own
// checksums (StampForm::Stored), except in a file of an earlier version read as written. A plain
// value.
struct LogBinding {
  wal::FrameStamp first;
  wal::FrameStamp last;
  wal::StampForm form = wal::StampForm::Stored;

  friend bool operator==(const LogBinding&, const LogBinding&) = default;
};

// The wall clock in milliseconds since the Unix epoch (sub-millisecond part truncated); 0 when the
// clock reads before the epoch.
std::uint64_t now_ms();

// The named points of the graph log: entries strictly increasing by lsn and, as long as the wall
// clock does not go backwards, non-decreasing by time, kept in memory and on disk in two files: the
// catalog file (catalog_format.h), always a valid catalog of a prefix of the entries, and its
// journal (catalog_journal.h) holding the entries recorded since the catalog file was last
// rewritten. A new entry costs one small append and one sync of the journal; the catalog file is
// rewritten whole only when the journal holds as many records as the larger of
// `min_journal_records` and the catalog file's entry count (so the rewrites cost a bounded amount
// per entry), when entries were dropped, after a failed journal write, and by compact at clean
// shutdown. Its one reader besides start-up is the time-travel lookup. The catalog file carries a
// random identity that its journal's header repeats, so that a journal is only ever read beside
// the catalog it extends, a checksum of the whole file, and the stamps of two frames of the graph
// log (LogBinding) that the repository's open checks against the log, so that the catalog is only
// ever read beside the log it describes.
//
// Not thread-safe: its owner holds it behind a mutex, across a whole `record` (the files are never
// written by two callers at once). Holds the journal open once it has written it; movable.
class SnapshotCatalog {
 public:
  // Default of `min_journal_records`: the journal records (24 bytes each) that a rewrite of the
  // catalog file waits for at least.
  static constexpr std::size_t kMinJournalRecords = 4096;

  // Called by the file steps of a write with a fixed name ("journal written", "journal synced",
  // "journal directory synced", "journal emptied", the steps of replace_file); crash tests stop
  // the process there. It must not throw: a step follows a write whose bookkeeping may come after it.
  using StepObserver = std::function<void(std::string_view step)>;

  // A catalog holding `entries`, counted as written (the files are not read); without a path it
  // lives in memory only.
  explicit SnapshotCatalog(std::optional<std::filesystem::path> path,
                           std::vector<SnapshotCatalogEntry> entries = {},
                           std::size_t min_journal_records = kMinJournalRecords);
  SnapshotCatalog(SnapshotCatalog&& other) noexcept;
  SnapshotCatalog& operator=(SnapshotCatalog&& other) noexcept;
  SnapshotCatalog(const SnapshotCatalog&) = delete;
  SnapshotCatalog& operator=(const SnapshotCatalog&) = delete;
  // Closes the journal; writes nothing.
  ~SnapshotCatalog();

  // Reads the catalog file at `path`, then its journal (catalog_journal_path), adding the good
  // journal records above the file's last lsn in order. Keeps the path for later writes. A missing
  // catalog file (no such file or directory) is an empty catalog, a missing journal an empty
  // journal. Damage is logged as a warning and costs only the entries it hides:
  // - a damaged record inside the journal is skipped and the records after it are read; the entry
  //   before it becomes unplaced_after, and the next write rewrites the catalog file;
  // - a damaged tail is dropped and cut by the next journal write;
  // - a journal whose header is damaged, or names another catalog file (another identity, or a
  //   catalog file that does not begin with the entries it was started after), is not read at
  //   all, and the next write rewrites the catalog file and empties the journal.
  // A journal that is not a regular file (a FIFO, a device, a directory) is set aside in the same
  // way, never waited on.
  // A catalog file of an earlier version (catalog_format.h) is read as it was written, and the next
  // write rewrites it in the current one.
  // Errors: Io when either file cannot be opened for any other reason (its metadata unreadable, a
  // symbolic link loop, a catalog file that is a directory) or cannot be read; Deserialization
  // when the catalog file does not decode, fails its checksum (any changed byte), its header is
  // damaged, or it is not a regular file (nor a directory). A leftover temporary sibling is
  // ignored. Whether the file fits the log is the caller's question (file_binding).
  [[nodiscard]] static std::expected<SnapshotCatalog, SnapshotError> load(
      const std::filesystem::path& path, std::size_t min_journal_records = kMinJournalRecords);

  // Adds the entry (id of `lsn`, `lsn`, `created_at_ms`) and writes it (write_unwritten), unless the
  // last entry's lsn is at or above `lsn`: then returns false and writes nothing. A time below the
  // last entry's (a clock set back, in this run or since the entries were written) is raised to
  // one millisecond after it, so that times never decrease and no recorded instant finds a later
  // position than its own. Returns true once
  // the entry is added and on disk. On a write error the entry stays in memory and is written by
  // the next successful write. A rewrite of the catalog file that the journal's bound calls for
  // and that fails is logged, not returned: the entry is on disk in the journal.
  [[nodiscard]] std::expected<bool, SnapshotError> record(std::uint64_t lsn, std::uint64_t created_at_ms);

  // Puts every entry not yet on disk there: appends them to the journal in one write and syncs it
  // (creating it with its header, and syncing the directory, when it is new), or rewrites the
  // catalog file (persist) when next_write_rewrites(). Nothing to write: succeeds at once. Errors:
  // Io; Serialization (persist).
  [[nodiscard]] std::expected<void, SnapshotError> write_unwritten();

  // The journal side of a record whose log frame is being written at the same time: write_ahead
  // appends the entry's record (its time raised as record raises it) to the journal without
  // syncing it or adding the entry, before the frame is written, so that a process that dies
  // after writing the frame has written the record too; sync_ahead then syncs it while the log
  // syncs the frame, so that the two syncs overlap; then exactly one of adopt_ahead (the frame is
  // durable) or drop_ahead (it is not) follows, before any other call. write_ahead returns false,
  // writing nothing, when the entry cannot go ahead (no path, anything unwritten, no catalog file
  // yet, an untrusted journal, or `lsn` not above the last entry): the caller records it once the
  // frame is durable. Error: Io when the journal write failed; adopt_ahead then writes the entry
  // as write_unwritten does. Everything it allocates (the entry, room for adopt_ahead to add it)
  // comes before the write, so that memory that runs out throws std::bad_alloc with no record
  // written, and a record that reached the journal is always known to drop_ahead and adopt_ahead.
  [[nodiscard]] std::expected<bool, SnapshotError> write_ahead(std::uint64_t lsn, std::uint64_t created_at_ms);
  // Syncs the record written ahead (and the directory when the journal was created); a failure is
  // logged and leaves the entry to adopt_ahead's write. Nothing written ahead: does nothing.
  void sync_ahead();
  // Adds the entry written ahead, as record would have (a rewrite due at the journal's bound, or
  // one that a noted frame calls for, included), syncing its record first when sync_ahead did
  // not. The entry is added before anything that may throw, without allocating: memory that runs
  // out after it (a failed sync's log line, a rewrite) throws std::bad_alloc with the entry in
  // memory, as its record is in the journal, and an entry not known to be on disk is written by
  // the next write. Errors: as write_unwritten, when the journal write or sync had failed.
  [[nodiscard]] std::expected<void, SnapshotError> adopt_ahead();
  // Forgets the entry written ahead and cuts its record off the journal again (synced). When that
  // cut or its sync fails, or the record's own sync had failed (logged), the record may still be
  // in the journal, naming the lsn that the log's next frame takes, whose entry an open would then
  // read as it: names_past_log_end() is true until clear_past_log_end() has emptied the journal.
  void drop_ahead();
  // Whether the files may name a position past the log's end, which the log's next frames take: a
  // record that drop_ahead could not cut, or entries and a bound frame that drop_entries_after
  // removed and no write has yet removed from the files. An open after such a frame would read
  // the lost position's entry as the frame's, or take the frame for another log's. The caller
  // writes no log frame until clear_past_log_end() succeeds. Only files that a load reads count: a
  // rewritten catalog file beside something set aside in the journal's place (persist) names no
  // such position.
  bool names_past_log_end() const noexcept { return past_log_end_; }
  // Rewrites the catalog file and empties the journal (persist) when names_past_log_end();
  // succeeds at once otherwise. Errors: as persist (the files then still name those positions,
  // and the flag stays).
  [[nodiscard]] std::expected<void, SnapshotError> clear_past_log_end();

  // Rewrites the catalog file whole with every entry, then empties the journal: creates the parent
  // directories, encodes every entry, writes the bytes to the temporary sibling
  // (catalog_temp_path) and syncs it, renames it over the catalog and syncs the directory; then
  // cuts an existing journal to nothing and syncs it. Something other than a regular file in the
  // journal's place is removed instead (a directory only when it is empty); what cannot be removed
  // (a directory holding files) is logged once and left as it is: no load reads it, so the rewrite
  // succeeds, and until it is gone no journal is written and every write rewrites the catalog file.
  // Without a path it succeeds without writing.
  // The catalog file holds either the old or the new content, never a mix; a failure may leave the
  // temporary file, and a journal not yet emptied repeats only entries the file now holds
  // (has_unwritten() is then false: only the journal failed). Errors: Io (directories, write,
  // sync, rename, journal cut); Serialization (the archive writer).
  [[nodiscard]] std::expected<void, SnapshotError> persist();

  // At clean shutdown: folds the journal into the catalog file (persist) when it holds any record
  // or an entry is unwritten, so that the next open reads one file. Errors: as persist.
  [[nodiscard]] std::expected<void, SnapshotError> compact();

  // Removes every entry whose lsn is above `lsn` (the log's end), keeping the others in order, and
  // marks the last entry kept unplaced_after: the removed positions were current for a while that
  // nothing places any more, and the next write rewrites the catalog file. One case leaves the mark
  // off: the only entry removed is the journal's last record as loaded, at `lsn` + 1, which may be
  // a record written ahead of a frame that never reached the log (a process that died between the
  // two writes), so that the entry before it stayed current until the process ended. A catalog
  // file bound to a frame above `lsn` is rewritten by the next write too, and a binding naming
  // such a frame is forgotten (the rewrite names no frame until bind_to_log). Returns whether the
  // files named any position above `lsn` (an entry removed, or a frame the catalog file is bound
  // to); names_past_log_end() is then true until a rewrite succeeds. Writes nothing (the caller
  // writes, write_unwritten).
  bool drop_entries_after(std::uint64_t lsn);

  // Notes that the log reached `lsn` with no entry recorded for the positions between the last
  // entry and it (lost with the journal, never written before the process ended, or not added for
  // want of memory): the last entry becomes unplaced_after and the next write rewrites the catalog
  // file. Returns whether it did; nothing changes when the catalog is empty or its last entry is
  // at or above `lsn`. Allocates nothing.
  bool note_unrecorded_until(std::uint64_t lsn) noexcept;

  // The frames the catalog file names, as loaded (nothing for a file of version 02 or earlier, or
  // no file; plaintext stamps for a file of version 03) or as last written.
  const LogBinding& file_binding() const noexcept { return file_binding_; }

  // Sets the frames that every later rewrite of the catalog file names: the log's first frame and
  // its newest durable one (lsn 0: none), stamped as the log stores them, as the repository's open
  // finds them once the log is replayed and the file's binding checked against it.
  void bind_to_log(const LogBinding& binding) noexcept { binding_ = binding; }

  // Notes a frame that has become durable in the log (its stamp as the log stores it), newer than
  // every frame noted or bound before: later rewrites name it (and name it as the first frame too
  // when the log had none).
  // While the catalog file names no frame of a log that has one, the next write rewrites it.
  void note_durable_frame(const wal::FrameStamp& frame) noexcept;

  // Whether the next write rewrites the catalog file (persist) rather than appending to the journal:
  // no catalog file yet, entries dropped or damage only the file can remember, a journal whose
  // bytes are unknown or that is set aside (see persist), or a file that names no frame of the log.
  bool next_write_rewrites() const noexcept {
    return !path_ || rewrite_needed_ || !catalog_file_exists_ || !journal_trusted_ || file_unbound();
  }

  // Whether the files differ from memory: an entry added or dropped since the last successful
  // write (a failed write leaves it so), or a catalog file that names no frame of a log that has
  // one.
  bool has_unwritten() const noexcept {
    return rewrite_needed_ || written_ < entries_.size() || file_unbound();
  }

  // The records the journal holds on disk (its valid prefix, skipped ones included).
  std::size_t journal_records() const noexcept { return journal_records_; }

  void set_step_observer(StepObserver observer) { step_ = std::move(observer); }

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
  void reached(std::string_view step) const {
    if (step_) step_(step);
  }
  // `created_at_ms`, or one millisecond after the last entry's time when that is later.
  std::uint64_t not_before_last(std::uint64_t created_at_ms) const noexcept;
  // Whether the catalog file names no frame while the log has one: a rewrite binds it.
  bool file_unbound() const noexcept {
    return catalog_file_exists_ && file_binding_.last.lsn == 0 && binding_.last.lsn != 0;
  }
  // The catalog file's bytes: its header, then encode(entries_).
  [[nodiscard]] std::expected<std::vector<std::byte>, SnapshotError> encode_file() const;
  // Appends entries_[written_, end) to the journal and syncs it.
  [[nodiscard]] std::expected<void, SnapshotError> append_to_journal();
  // Appends the records of `records` to the journal (its header first when it has none), syncs it,
  // and syncs the directory when the journal was created.
  [[nodiscard]] std::expected<void, SnapshotError> append_records(std::span<const SnapshotCatalogEntry> records);
  // The write of append_records, in one call; returns whether it created the journal.
  [[nodiscard]] std::expected<bool, SnapshotError> write_records(std::span<const SnapshotCatalogEntry> records);
  // The syncs of append_records: the journal, and its directory when `created`. Allocates nothing
  // but a failure's log line, so that records written are counted whatever runs out.
  [[nodiscard]] std::expected<void, SnapshotError> sync_journal(bool created);
  // Marks the journal's bytes unknown and closes it, logs the failed `step` and returns the error.
  [[nodiscard]] std::unexpected<SnapshotError> journal_failed(std::error_code ec, std::string_view step);
  // Rewrites the catalog file when the journal has reached its bound; a failure is logged.
  void fold_if_due();
  // Cuts an existing journal to nothing and syncs it; sets aside what is not a regular file.
  [[nodiscard]] std::expected<void, SnapshotError> empty_journal();
  // The journal is known to be empty or absent: appends may start it again.
  void journal_emptied() noexcept;
  // Removes the directory (`directory`) or other non-regular file at `journal_path`, or leaves it
  // where it cannot be removed (persist).
  void set_journal_aside(const std::filesystem::path& journal_path, bool directory);
  void close_journal() noexcept;

  std::optional<std::filesystem::path> path_;
  // The directory the journal is created in, for its sync: made once, so that a sync allocates
  // nothing between a journal write and its bookkeeping.
  std::filesystem::path journal_dir_;
  std::vector<SnapshotCatalogEntry> entries_;
  std::size_t min_journal_records_ = kMinJournalRecords;
  // Entries_[0, written_) are on disk in the catalog file or the journal.
  std::size_t written_ = 0;
  // Entries that were on disk were dropped: only a rewrite can say so.
  bool rewrite_needed_ = false;
  // The identity written into the catalog file and every journal started after it.
  std::uint64_t catalog_id_ = 0;
  // The frames the next rewrite names, and those the catalog file names.
  LogBinding binding_;
  LogBinding file_binding_;
  // Whether the last entry was loaded from the journal's last record (drop_entries_after).
  bool last_entry_from_journal_ = false;
  // Whether the files may name a position past the log's end (names_past_log_end).
  bool past_log_end_ = false;
  // Whether the catalog file exists (as read or written by this catalog), its entry count and
  // last lsn (0 without entries).
  bool catalog_file_exists_ = false;
  std::size_t catalog_entries_ = 0;
  std::uint64_t catalog_last_lsn_ = 0;
  // The journal: its descriptor once opened for writing (-1 before), the bytes of its valid
  // prefix, its records, and whether its bytes on disk are known (false after a failed write).
  int journal_fd_ = -1;
  std::uint64_t journal_bytes_ = 0;
  std::size_t journal_records_ = 0;
  bool journal_trusted_ = true;
  // Something other than a file stands in the journal's place and could not be removed: it is
  // logged once, and writes rewrite the catalog file while it stands (journal_trusted_ is false).
  bool journal_set_aside_ = false;
  // The entry of write_ahead until adopt_ahead or drop_ahead: whether its record was written and
  // synced, and whether writing it created the journal.
  struct Ahead {
    SnapshotCatalogEntry entry;
    bool written = false;
    bool synced = false;
    bool created = false;
    std::uint64_t bytes_before = 0;  // the journal before the record
    std::size_t records_before = 0;
  };
  // Syncs the record of `ahead` (sync_ahead) when it was written and not yet synced, while the
  // journal is trusted.
  void sync_written_ahead(Ahead& ahead);
  std::optional<Ahead> ahead_;
  StepObserver step_;
};

}  // namespace storage::snapshot
