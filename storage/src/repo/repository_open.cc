#include <malloc.h>

#include <exception>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/log/fatal.h"
#include "core/log/log.h"
#include "repo/frame_stamp_check.h"
#include "repo/index_build.h"
#include "repo/index_file_open.h"
#include "repo/index_file_writer.h"
#include "repo/side_worker.h"
#include "storage/index/hnsw/index_file.h"
#include "storage/repo/replay.h"
#include "storage/repo/repository.h"
#include "storage/snapshot/file_names.h"
#include "storage/snapshot/snapshot_files.h"
#include "storage/snapshot/snapshot_id.h"
#include "storage/wal/frame_stamp.h"

namespace storage::repo {

namespace {

constexpr std::string_view kLogTarget = "storage::repo";

std::filesystem::path data_directory_of(const std::filesystem::path& wal_path) {
  std::filesystem::path dir = wal_path.parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(dir, ec);
  return ec ? dir : absolute.lexically_normal();
}

// Creates the data directory and locks it for this process.
std::expected<DirectoryLock, RepositoryError> lock_data_directory(const std::filesystem::path& wal_path) {
  const std::filesystem::path dir = data_directory_of(wal_path);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    core::log::error(kLogTarget, "data directory cannot be created", {{"path", dir.string()}, {"errno", ec.value()}});
    return std::unexpected(RepositoryError::from_wal(wal::WalError::from_io(ec)));
  }
  std::filesystem::path lock_file = wal_path;
  lock_file.replace_extension("lock");
  auto lock = DirectoryLock::acquire(lock_file);
  if (!lock) {
    if (lock.error() == std::errc::resource_unavailable_try_again) {
      core::log::error(kLogTarget, "data directory is in use by another process",
                       {{"path", dir.string()}, {"lock_file", lock_file.string()}});
      return std::unexpected(RepositoryError::of(RepositoryErrc::DirectoryInUse, dir.string()));
    }
    core::log::error(kLogTarget, "data directory lock cannot be taken",
                     {{"path", lock_file.string()}, {"errno", lock.error().value()}});
    return std::unexpected(RepositoryError::from_wal(wal::WalError::from_io(lock.error())));
  }
  return std::move(*lock);
}

// Says which of the catalog's files the open's write (a rewrite of the catalog file when
// `rewrite`, else an append to its journal) left unwritten, why, and whether commits wait for it.
void log_unwritten_catalog(const snapshot::SnapshotCatalog& catalog, bool rewrite, const snapshot::SnapshotError& error,
                           std::uint64_t durable) {
  const std::filesystem::path& file = *catalog.path();
  core::log::Fields fields{{"path", file.string()},
                           {"journal", snapshot::catalog_journal_path(file).string()},
                           {"errno", error.io.value()},
                           {"durable_lsn", durable},
                           {"commits_held", catalog.names_past_log_end()}};
  std::string_view what;
  if (!rewrite) {
    what = "snapshot catalog journal not written at open, the catalog file left as it was; the entries wait in "
           "memory for the next write, which rewrites the catalog file";
  } else if (catalog.has_unwritten()) {
    what = "snapshot catalog file not written at open, its journal left as it was; the entries wait in memory for "
           "the next write";
  } else {
    what = "snapshot catalog file written at open with every entry, its journal not emptied; the next write "
           "rewrites the catalog file again";
  }
  core::log::swallow(kLogTarget, what, snapshot::message(error), std::move(fields));
}

// The highest lsn the log's first frame may carry beside the snapshot file `newest`: one above its
// lsn, or 1 without one.
std::uint64_t max_first_log_lsn(const std::optional<snapshot::SnapshotFile>& newest) {
  if (!newest) return 1;
  return newest->lsn == std::numeric_limits<std::uint64_t>::max() ? newest->lsn : newest->lsn + 1;
}

}  // namespace

RepositoryOptions RepositoryOptions::create(std::filesystem::path wal_path, std::filesystem::path snapshot_dir) {
  RepositoryOptions options;
  options.wal_path = std::move(wal_path);
  options.snapshot_dir = std::move(snapshot_dir);
  return options;
}

Repository::Repository(RepositoryOptions options, DirectoryLock lock, wal::Wal wal, graph::GraphState state,
                       snapshot::SnapshotCatalog catalog)
    : lock_(std::move(lock)),
      wal_path_(std::move(options.wal_path)),
      wal_options_(options.wal),
      clock_ms_(std::move(options.clock_ms)),
      cipher_(std::move(options.cipher)),
      index_memory_(options.index_memory),
      memory_(normalize_index_memory(options.index_memory)),
      snapshot_dir_(std::move(options.snapshot_dir)),
      wal_(std::move(wal)),
      catalog_(std::move(catalog)),
      nodes_(std::move(state.nodes)),
      store_(std::move(state.store)),
      idempotency_(std::move(state.idempotency)),
      edge_properties_(std::move(state.edge_properties)),
      sessions_(session::kSessionTtl),
      compaction_hook_(std::move(options.compaction_hook)),
      apply_hook_(std::move(options.apply_hook)) {}

Repository::~Repository() {
  // The build borrows the graph, so it ends first; one that has not taken over stops without
  // taking over, and nothing below writes a file from it. An index that took over is written.
  stop_index_build();
  // A start given up before its writes began leaves the files as the open found them.
  if (!writing_) return;
  // Each step below may run out of memory, and a destructor may not throw: such a step is left
  // undone, as a crash would leave it, and the next open recovers from the log.
  const auto step = [](std::string_view what, const auto& run) noexcept {
    try {
      run();
    } catch (const std::exception& e) {
      core::log::warn_plain(kLogTarget, "shutdown step of the graph store not done",
                            {{"step", what}, {"error", e.what()}});
    }
  };
  // Under a sync policy other than Always the log may still buffer acknowledged commits: they
  // reach the file, synced, before anything below names their position.
  step("sync the graph log", [this] {
    if (auto flushed = flush(); !flushed) {
      core::log::swallow(kLogTarget, "graph log not synced at shutdown", message(flushed.error()));
    }
  });
  // Clean shutdown: the next open reads the catalog from one file. The journal keeps every entry
  // if this fails.
  step("fold the snapshot catalog journal", [this] {
    std::lock_guard lock(catalog_mu_);
    if (auto compacted = catalog_.compact(); !compacted) {
      core::log::swallow(kLogTarget, "snapshot catalog journal not folded into the catalog file at shutdown",
                         message(compacted.error()));
    }
  });
  wait_for_index_file();
  step("write the vector index file", [this] { write_index_file_now(); });
}

std::expected<std::unique_ptr<Repository>, RepositoryError> Repository::open(RepositoryOptions options) {
  auto lock = lock_data_directory(options.wal_path);
  if (!lock) return std::unexpected(lock.error());

  // The newest snapshot file stands for the frames up to its lsn, so the log may begin right after
  // it: its name is read before the log is opened, the file itself after.
  std::optional<snapshot::SnapshotFile> newest;
  if (options.snapshot_dir) {
    auto listed = snapshot::find_latest(*options.snapshot_dir, std::numeric_limits<std::uint64_t>::max());
    if (!listed) return std::unexpected(RepositoryError::from_snapshot(std::move(listed.error())));
    newest = std::move(*listed);
  }
  options.wal.max_first_lsn = max_first_log_lsn(newest);
  // A log that ends before the newest snapshot file cannot open: no cut may leave it so.
  options.wal.min_last_lsn = newest ? newest->lsn : 0;
  // A graph entry is never empty: an empty frame is a damaged header.
  options.wal.empty_frames = wal::EmptyFrames::Damaged;
  // Frames before the first that no snapshot file holds are missing with their file.
  options.wal.first_frame_above = wal::FirstFrameAbove::SnapshotMissing;
  auto loaded = replay::load_snapshot_file(newest, options.index_memory);
  if (!loaded) {
    // The log is still opened first, so that its failure, and its cut of a torn tail, come first.
    auto wal = wal::Wal::open_with_cipher(options.wal_path, options.wal, options.cipher, options.log_file_opener);
    if (!wal) return std::unexpected(RepositoryError::from_wal(std::move(wal.error())));
    return std::unexpected(loaded.error());
  }
  const std::uint64_t snapshot_lsn = loaded->lsn;
  graph::GraphState& state = loaded->state;

  const bool keep_index_file = options.index_file_changes > 0 &&
                               dynamic_cast<const wal::PassThroughCipher*>(options.cipher.get()) != nullptr;
  std::optional<std::filesystem::path> index_file;
  if (keep_index_file) index_file = index::hnsw::index_file_path(options.wal_path);
  IndexFileOpen index_file_open(index_file, snapshot_lsn);
  // The catalog is read before the log, so that the replay can check the frames its file names;
  // its errors still come after the log's.
  const std::filesystem::path catalog_file = snapshot::catalog_path(options.wal_path);
  auto catalog = snapshot::SnapshotCatalog::load(catalog_file);
  const snapshot::LogBinding named = catalog ? catalog->file_binding() : snapshot::LogBinding{};
  FrameStampCheck catalog_first(named.first, named.form);
  FrameStampCheck catalog_last(named.last, named.form);
  snapshot::LogBinding replayed;
  replay::FrameApplier applier(snapshot_lsn, state, options.wal_path);
  // The log's scan at its open hands out the frames it checks, so the log is read once. A frame
  // that does not decode is kept to itself until the scan ends, so that the open's own checks,
  // and its cut of a torn tail, come first and the log ends as it would after a plain open.
  std::optional<wal::WalError> apply_failure;
  auto wal = wal::Wal::open_replaying(
      options.wal_path, options.wal, options.cipher, options.log_file_opener,
      [&](const wal::FrameAt& at, std::vector<std::byte> plaintext) -> std::expected<void, wal::WalError> {
        if (apply_failure) return {};
        const wal::FrameStamp& frame = at.stamp;
        if (replayed.first.lsn == 0) replayed.first = frame;
        replayed.last = frame;
        catalog_first.on_frame(frame, plaintext);
        catalog_last.on_frame(frame, plaintext);
        std::vector<std::uint64_t>* touched = index_file_open.on_frame(frame);
        if (auto added = applier.add(frame.lsn, at.offset, std::move(plaintext), touched); !added) {
          apply_failure = std::move(added.error());
        }
        return {};
      });
  if (!wal) return std::unexpected(RepositoryError::from_wal(std::move(wal.error())));
  if (apply_failure) return std::unexpected(RepositoryError::from_wal(std::move(*apply_failure)));
  // The last batch is applied after the log's scan. A frame there that does not decode fails the
  // open as it would have inside the scan; the log file is not changed either way.
  if (auto applied = applier.finish(); !applied) {
    return std::unexpected(RepositoryError::from_wal(std::move(applied.error())));
  }
  const std::uint64_t last_lsn = wal->last_lsn();
  const bool index_from_file = index_file_open.finish(state);
  // The replay's buffers and its threads' scratch memory are free now; give their pages back, so
  // that a long log leaves the open holding its graph and little besides.
  ::malloc_trim(0);
  if (last_lsn < snapshot_lsn) {
    core::log::error(kLogTarget, "log ends before the snapshot file's position",
                     {{"path", options.wal_path.string()}, {"last_lsn", last_lsn}, {"snapshot_lsn", snapshot_lsn}});
    return std::unexpected(
        RepositoryError::of(RepositoryErrc::SnapshotNotFound, snapshot::format_snapshot_id(snapshot_lsn)));
  }

  if (!catalog) return std::unexpected(RepositoryError::from_snapshot(std::move(catalog.error())));
  if (catalog_first.contradicted(last_lsn) || catalog_last.contradicted(last_lsn)) {
    // The file names frames this log does not hold: it describes another log (a copy from another
    // data directory), and its instants would be placed at positions of that log.
    core::log::error(kLogTarget, "snapshot catalog does not belong to the log beside it",
                     {{"path", catalog_file.string()},
                      {"first_lsn", named.first.lsn},
                      {"last_lsn", named.last.lsn},
                      {"log_last_lsn", last_lsn}});
    return std::unexpected(
        RepositoryError::from_snapshot(snapshot::SnapshotError{snapshot::SnapshotErrc::Deserialization, {}, {}}));
  }
  const std::uint64_t durable = wal->durable_lsn();
  if (catalog->drop_entries_after(durable)) {
    core::log::warn(kLogTarget,
                    "snapshot catalog named positions past the recovered log; dropped them, and instants since "
                    "the last entry kept are not placed",
                    {{"durable_lsn", durable}});
  }
  if (catalog->note_unrecorded_until(durable)) {
    // The times at which the positions up to the log's end were reached are gone: instants from
    // the last entry until now are not placed rather than answered with an older position.
    core::log::warn(kLogTarget,
                    "snapshot catalog has no entry for the log's last positions; instants since its last "
                    "entry are not placed",
                    {{"last_entry_lsn", catalog->entries().back().lsn}, {"durable_lsn", durable}});
  }
  catalog->bind_to_log(replayed);

  core::log::info(kLogTarget, "graph store opened",
                  {{"path", options.wal_path.string()},
                   {"snapshot_lsn", snapshot_lsn},
                   {"durable_lsn", durable},
                   {"index_from_file", index_from_file},
                   {"nodes", state.nodes.size()}});
  const std::uint64_t index_file_changes = options.index_file_changes;
  const OpenWrites open_writes = options.open_writes;
  std::unique_ptr<Repository> repo(
      new Repository(std::move(options), std::move(*lock), std::move(*wal), std::move(state), std::move(*catalog)));
  repo->index_file_ = std::move(index_file);
  repo->index_file_changes_ = index_file_changes;
  repo->applied_frame_ = replayed.last;
  repo->index_from_file_ = index_from_file;
  // A loaded index counts the changes the replay brought into it like committed ones: a file left
  // far behind is written again soon rather than after as many commits.
  if (index_from_file) repo->changes_since_index_file_ = index_file_open.changes_after_file();
  if (open_writes == OpenWrites::AtOpen) repo->begin_writing();
  return repo;
}

void Repository::begin_writing() {
  if (writing_) return;
  writing_ = true;
  // A write cut short by a crash leaves its temporary file; nothing reads it, and on a full disk
  // it holds space the log needs. Removed even when no index file is kept.
  if (index::hnsw::remove_index_file_temp(index::hnsw::index_file_path(wal_path_))) {
    core::log::info(kLogTarget, "removed the temporary file of an interrupted vector index file write",
                    {{"path", wal_path_.string()}});
  }
  {
    // A catalog that cannot be written now costs nothing yet: the entries and marks stay in memory
    // and go to disk with the next catalog write that succeeds, as a commit's do. While the files
    // still name positions past the log's end, commits wait for that write (names_past_log_end).
    const std::uint64_t durable = wal_.durable_lsn();
    std::lock_guard lock(catalog_mu_);
    const bool rewrite = catalog_.next_write_rewrites();
    std::expected<void, snapshot::SnapshotError> written;
    if (auto recorded = catalog_.record(durable, clock_ms_()); !recorded) {
      written = std::unexpected(std::move(recorded.error()));
    } else {
      written = catalog_.write_unwritten();
    }
    if (!written) log_unwritten_catalog(catalog_, rewrite, written.error(), durable);
  }
  // An index built from the log is written once its build is done.
  if (index_from_file_) {
    schedule_index_file();
    // Deletes the open applied after the file's position can leave the index due, as commits can.
    compact_if_due();
  } else {
    start_index_build();
  }
}

}  // namespace storage::repo
