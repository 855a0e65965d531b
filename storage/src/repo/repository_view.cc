#include <string>
#include <utility>
#include <vector>

#include "core/log/log.h"
#include "storage/repo/replay.h"
#include "storage/repo/repository.h"
#include "storage/snapshot/snapshot_id.h"
#include "storage/wal/wal_reader.h"

namespace storage::repo {

namespace {

constexpr std::string_view kLogTarget = "storage::repo";

}  // namespace

std::expected<GraphView, RepositoryError> Repository::view_at_snapshot(std::string_view snapshot_id) const {
  const std::optional<std::uint64_t> target = snapshot::parse_snapshot_id(snapshot_id);
  if (!target) {
    return std::unexpected(RepositoryError::of(RepositoryErrc::InvalidSnapshotId, std::string(snapshot_id)));
  }
  // Only a durable position is known to be whole in the file: frames appended but not yet synced
  // may still sit in the log's buffer, and a snapshot id never names them.
  const std::uint64_t durable = wal_.durable_lsn();
  if (*target > durable) {
    return std::unexpected(RepositoryError::of(RepositoryErrc::SnapshotNotFound, std::string(snapshot_id)));
  }

  auto loaded = replay::load_snapshot(snapshot_dir_, *target, index_memory_);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const std::uint64_t snapshot_lsn = loaded->lsn;
  graph::GraphState& state = loaded->state;

  if (snapshot_lsn < *target) {
    // The file up to the durable position never changes while the repository is open: the log
    // only grows, and only its own open cuts a tail. A separate read-only handle therefore reads
    // it safely beside appends, and the owner's handle and counters are left alone.
    replay::FrameApplier applier(snapshot_lsn, state);
    auto last = wal::read_log_up_to(wal_path_, *target, wal_options_.truncate_on_corruption, *cipher_,
                                    [&](std::uint64_t lsn, std::vector<std::byte> plaintext) {
                                      return applier.add(lsn, std::move(plaintext), nullptr);
                                    });
    if (!last) return std::unexpected(RepositoryError::from_wal(std::move(last.error())));
    if (auto applied = applier.finish(); !applied) {
      return std::unexpected(RepositoryError::from_wal(std::move(applied.error())));
    }
    if (*last < *target) {
      core::log::error(kLogTarget, "log file ends before a durable position",
                       {{"path", wal_path_.string()}, {"last_lsn", *last}, {"target_lsn", *target}});
      return std::unexpected(RepositoryError::of(RepositoryErrc::SnapshotNotFound, std::string(snapshot_id)));
    }
  }
  // The view builds its vector index when it is first searched.
  return GraphView(std::move(state), std::string(snapshot_id));
}

}  // namespace storage::repo
