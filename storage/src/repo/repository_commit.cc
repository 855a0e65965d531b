#include <algorithm>
#include <cerrno>
#include <exception>
#include <new>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>

#include "core/log/fatal.h"
#include "core/log/log.h"
#include "repo/side_worker.h"
#include "storage/graph/apply.h"
#include "storage/repo/replay.h"
#include "storage/repo/repository.h"
#include "storage/snapshot/snapshot_id.h"
#include "storage/wal/frame_stamp.h"
#include "storage/wal/wal_entry.h"

namespace storage::repo {

namespace {

// Whether the vectors a batch puts can go into the index together (GraphStore::hold_index_changes)
// and leave what one insert after another would: at least two of them, all of one length that an
// index of dimension `dimension` accepts.
bool vectors_go_together(const wal::WalEntry& entry, std::optional<std::size_t> dimension) {
  const auto* batch = std::get_if<wal::Batch>(&entry.body);
  if (batch == nullptr) return false;
  std::size_t vectors = 0;
  for (const wal::GraphOp& op : batch->ops) {
    const auto* put = std::get_if<wal::PutNode>(&op.body);
    if (put == nullptr || put->node.embedding.empty()) continue;
    if (dimension && *dimension != put->node.embedding.size()) return false;
    dimension = put->node.embedding.size();
    ++vectors;
  }
  return vectors >= 2;
}

// The node puts and deletes among `mutations`: the changes that can change a vector.
std::uint64_t node_changes(std::span<const graph::GraphMutation> mutations) {
  return static_cast<std::uint64_t>(std::ranges::count_if(
      mutations, [](const graph::GraphMutation& m) { return !std::holds_alternative<wal::PutEdge>(m.body); }));
}

constexpr std::string_view kLogTarget = "storage::repo";

// What a start that runs out of memory in its replay prints.
constexpr std::string_view kOutOfMemoryForm =
    R"(Repository(Wal(Io(Os { code: 12, kind: OutOfMemory, message: "Cannot allocate memory" }))))";

}  // namespace

std::expected<void, RepositoryError> Repository::validate(std::span<const graph::GraphMutation> mutations) const {
  // Ids put, or deleted, earlier in this list.
  std::unordered_set<std::uint64_t> put;
  std::unordered_set<std::uint64_t> deleted;
  std::shared_lock lock(nodes_mu_);
  const auto exists = [&](std::uint64_t id) {
    return put.contains(id) || (!deleted.contains(id) && nodes_.contains(id));
  };
  for (const graph::GraphMutation& mutation : mutations) {
    if (const auto* p = std::get_if<wal::PutNode>(&mutation.body)) {
      put.insert(p->node.id);
      deleted.erase(p->node.id);
    } else if (const auto* d = std::get_if<wal::DeleteNode>(&mutation.body)) {
      if (!exists(d->id)) return std::unexpected(RepositoryError::of(RepositoryErrc::NotFound));
      deleted.insert(d->id);
      put.erase(d->id);
    } else {
      const core::model::Edge& e = std::get<wal::PutEdge>(mutation.body).edge;
      if (!exists(e.source)) {
        return std::unexpected(RepositoryError::of(RepositoryErrc::InvalidTransaction,
                                                   "edge source " + std::to_string(e.source) + " does not exist"));
      }
      if (!exists(e.target)) {
        return std::unexpected(RepositoryError::of(RepositoryErrc::InvalidTransaction,
                                                   "edge target " + std::to_string(e.target) + " does not exist"));
      }
    }
  }
  return {};
}

std::expected<void, RepositoryError> Repository::commit(std::span<const graph::GraphMutation> mutations,
                                                        std::span<const transaction::IdempotencyRecord> records) {
  if (mutations.empty() && records.empty()) return {};
  std::lock_guard write(write_mu_);

  if (auto valid = validate(mutations); !valid) return valid;

  std::vector<transaction::IdempotencyRecord> fresh;
  if (!records.empty()) {
    std::shared_lock lock(idempotency_mu_);
    for (const transaction::IdempotencyRecord& record : records) {
      if (!idempotency_.contains(record.key)) fresh.push_back(record);
    }
  }

  std::vector<wal::GraphOp> ops = transaction::to_ops(mutations);
  transaction::idempotency_ops(fresh, ops);
  if (ops.empty()) return {};
  wal::WalEntry entry{wal::Batch{std::move(ops)}};
  auto payload = entry.encode();
  if (!payload) return std::unexpected(RepositoryError::of(RepositoryErrc::Serialization));

  {
    // The catalog's files may name the position this frame would take, from before the log lost
    // it: a record of a failed commit that could not be cut off the journal, or the entries and
    // frame stamp of a log tail that the open cut and could not yet drop from the files. An open
    // would read such an entry as this commit's, at the lost one's time, or take the frame for
    // another log's. No frame is written until a rewrite has removed them.
    std::lock_guard lock(catalog_mu_);
    if (auto cleared = catalog_.clear_past_log_end(); !cleared) {
      return std::unexpected(RepositoryError::held_by(std::move(cleared.error())));
    }
  }
  // Under a policy that syncs every append, the frame's lsn is known before the append (commits
  // are serial and nothing else appends), so its catalog entry is written to the journal before
  // the frame (a process that dies after writing the frame has written the entry too) and synced
  // on the side worker while the log writes and syncs the frame. The entry joins the catalog only
  // once the frame is durable. Its time is read as the append starts.
  const bool sync_every_append = std::holds_alternative<wal::SyncPolicy::Always>(wal_options_.sync_policy.rule);
  const std::uint64_t next = wal_.last_lsn() + 1;
  std::expected<bool, snapshot::SnapshotError> ahead = false;
  bool syncing_ahead = false;
  std::uint64_t durable = 0;
  std::expected<wal::FrameStamp, wal::WalError> appended = wal::FrameStamp{};
  try {
    if (sync_every_append) {
      const std::uint64_t at = clock_ms_();
      {
        std::lock_guard lock(catalog_mu_);
        ahead = catalog_.write_ahead(next, at);
      }
      if (ahead && *ahead) {
        if (!side_worker_) side_worker_ = std::make_unique<SideWorker>();
        side_worker_->start([this] {
          std::lock_guard lock(catalog_mu_);
          catalog_.sync_ahead();
        });
        syncing_ahead = true;
      }
    }
    std::lock_guard lock(wal_mu_);
    appended = wal_.append_stamped(*payload);
    durable = wal_.durable_lsn();
  } catch (const std::bad_alloc&) {
    // Memory ran out before the frame was written (an append that throws has written nothing): as
    // after a failed append, the record written ahead is cut off again, and the commit throws.
    // drop_ahead does nothing when no record was written ahead, so it needs no word from
    // write_ahead, which may be what threw.
    if (syncing_ahead) side_worker_->wait();
    std::lock_guard lock(catalog_mu_);
    catalog_.drop_ahead();
    throw;
  }
  if (syncing_ahead) side_worker_->wait();
  const bool went_ahead = !ahead || *ahead;
  if (!appended || durable != next) {
    if (went_ahead) {
      std::lock_guard lock(catalog_mu_);
      catalog_.drop_ahead();
    }
    if (!appended) return std::unexpected(RepositoryError::from_wal(std::move(appended.error())));
  }
  const wal::FrameStamp frame = *appended;

  // Whether the applied frame left the vector index due for a compaction, read under its locks.
  bool due = false;
  {
    // Until the durable frame is applied, a failure that nothing can take ends the process with
    // these words: memory that runs out while the frame is applied leaves the graph in memory
    // holding part of it, and no answer may come from it; the next start replays the frame whole.
    // So it does when a library ends the process meanwhile (an allocation that fails inside a
    // function that may not throw).
    const core::log::LastWords unapplied(
        kLogTarget,
        "not enough memory to apply a committed log frame; the process ends, and the next start replays the frame",
        {{"path", wal_path_.native()}, {"lsn", frame.lsn}, {"errno", std::uint64_t{ENOMEM}}}, kOutOfMemoryForm);

    // The frame is durable from here on, and the next open replays it whatever happens below; so it
    // is applied in memory and the commit succeeds even when the catalog cannot be written: a later
    // commit is validated against the graph that the replay produces, and the entry stays in memory
    // for the next successful write (flush reports it when none comes).
    try {
      if (went_ahead && durable == next) {
        std::lock_guard lock(catalog_mu_);
        catalog_.note_durable_frame(frame);
        if (auto adopted = catalog_.adopt_ahead(); !adopted) {
          core::log::swallow(kLogTarget, "snapshot catalog entry of a durable commit not written yet",
                             snapshot::message(adopted.error()), {{"lsn", durable}});
        }
      } else {
        std::lock_guard lock(catalog_mu_);
        // Under a sync policy other than Always the frame may not be durable yet; the catalog names
        // durable frames only.
        if (durable == frame.lsn) catalog_.note_durable_frame(frame);
        if (auto recorded = catalog_.record(durable, clock_ms_()); !recorded) {
          core::log::swallow(kLogTarget, "snapshot catalog entry of a durable commit not written yet",
                             snapshot::message(recorded.error()), {{"lsn", durable}});
        }
      }
    } catch (const std::exception& e) {
      // Memory has run out (no other throw is known here), maybe before the entry of `durable` (the
      // position the step records: the catalog names durable ones only) joined the catalog. The
      // next entry would then come at a later commit's time, and the instants in between would
      // find the last entry, a position that no longer held: so the last entry is marked as
      // followed by unrecorded ones, which the next write puts in the catalog file. When the entry
      // did join (adopt_ahead adds it before anything can throw), it is the last one and nothing
      // changes: it waits in memory for the next write. Neither this nor the warning allocates,
      // since nothing may keep the durable frame from being applied.
      {
        std::lock_guard lock(catalog_mu_);
        catalog_.note_unrecorded_until(durable);
      }
      core::log::warn_plain(kLogTarget, "snapshot catalog entry of a durable commit not recorded",
                            {{"error", e.what()}, {"lsn", frame.lsn}});
    }

    std::unique_lock nodes(nodes_mu_);
    std::unique_lock store(store_mu_);
    std::unique_lock idempotency(idempotency_mu_);
    std::unique_lock edge_properties(edge_properties_mu_);
    try {
      if (apply_hook_) apply_hook_();
      // A batch's vectors are added together, from several threads, once the nodes are in place.
      const bool together = vectors_go_together(entry, store_.index().dimension());
      if (together) store_.hold_index_changes();
      note_build_changes_locked(mutations);
      graph::apply(std::move(entry), nodes_, store_, idempotency_, edge_properties_);
      if (together) store_.release_index_changes(replay::embedding_lookup(nodes_));
      note_applied_locked(frame, node_changes(mutations));
    } catch (const std::bad_alloc&) {
      unapplied.say();
    }
    due = !index_compacting_.load() && compaction_due_locked();
  }
  schedule_index_file();
  if (due) start_compaction();
  return {};
}

std::expected<void, RepositoryError> Repository::flush() {
  std::lock_guard write(write_mu_);
  std::uint64_t durable = 0;
  {
    std::lock_guard lock(wal_mu_);
    if (auto synced = wal_.flush(); !synced) return std::unexpected(RepositoryError::from_wal(std::move(synced.error())));
    durable = wal_.durable_lsn();
  }
  // Commits are excluded: the last frame applied is the last appended, durable now when the
  // positions agree.
  wal::FrameStamp applied;
  {
    std::shared_lock store(store_mu_);
    applied = applied_frame_;
  }
  // The log is synced: whatever it holds is durable and replayed by every later open, so a catalog
  // that cannot be written is logged, not returned, as in a commit. The entries wait in memory
  // for the next write that succeeds (this one also tries those an earlier commit could not write).
  std::lock_guard lock(catalog_mu_);
  std::expected<void, snapshot::SnapshotError> written;
  try {
    if (applied.lsn == durable && durable > 0) catalog_.note_durable_frame(applied);
    if (auto recorded = catalog_.record(durable, clock_ms_()); !recorded) {
      written = std::unexpected(std::move(recorded.error()));
    } else {
      written = catalog_.write_unwritten();
    }
  } catch (const std::bad_alloc&) {
    // As in a commit: an entry that may not have joined leaves the instants from the last entry on
    // unplaced, rather than answered with a position that no longer held then.
    catalog_.note_unrecorded_until(durable);
    throw;
  }
  if (!written) {
    core::log::swallow(kLogTarget, "snapshot catalog entries of a flush not written yet",
                       snapshot::message(written.error()), {{"lsn", durable}});
  }
  return {};
}

std::expected<bool, RepositoryError> Repository::create_snapshot(std::uint64_t lsn) {
  std::lock_guard lock(catalog_mu_);
  auto added = catalog_.record(lsn, clock_ms_());
  // The catalog has logged the failed write with its path and errno.
  if (!added) return std::unexpected(RepositoryError::from_snapshot(std::move(added.error())));
  return *added;
}

std::string Repository::current_snapshot_id() const {
  // The durable lsn is published atomically by the log; reading it needs no lock, so this never
  // waits behind an append or a sync.
  return snapshot::format_snapshot_id(wal_.durable_lsn());
}

std::uint64_t Repository::applied_lsn() const {
  std::shared_lock store(store_mu_);
  return applied_frame_.lsn;
}

std::expected<std::string, RepositoryError> Repository::snapshot_id_as_of(std::int64_t t) const {
  std::lock_guard lock(catalog_mu_);
  const snapshot::SnapshotCatalogEntry* entry = snapshot::SnapshotCatalog::entry_as_of(catalog_.entries(), t);
  // An entry followed by lost ones was current from its time only until some unknown instant.
  if (entry == nullptr || entry->unplaced_after) {
    return std::unexpected(RepositoryError::of(RepositoryErrc::SnapshotNotFound, "as-of-" + std::to_string(t)));
  }
  return entry->snapshot_id;
}

}  // namespace storage::repo
