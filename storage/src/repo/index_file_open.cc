#include "repo/index_file_open.h"

#include <string_view>
#include <unordered_set>
#include <utility>

#include "core/log/log.h"

namespace storage::repo {

namespace {

constexpr std::string_view kLogTarget = "storage::repo";

}  // namespace

IndexFileOpen::IndexFileOpen(std::optional<std::filesystem::path> path, std::uint64_t snapshot_lsn)
    : path_(std::move(path)) {
  if (!path_) return;
  stamp_ = index::hnsw::read_index_file_stamp(*path_);
  if (!stamp_) return;
  if (stamp_->lsn < snapshot_lsn) {
    // The frames between the file and the snapshot are skipped undecoded, so what they changed
    // cannot be brought into the file's index.
    core::log::info(kLogTarget, "vector index file is older than the snapshot file; rebuilding the index",
                    {{"path", path_->string()}, {"index_lsn", stamp_->lsn}, {"snapshot_lsn", snapshot_lsn}});
    stamp_.reset();
    return;
  }
  // The file names its frame by the checksum the frame carries, which the replay hands out. (A file
  // is only kept beside a log stored in the clear, so it is also the checksum of the plaintext, as
  // files written before said.)
  frame_check_ = FrameStampCheck(wal::FrameStamp{stamp_->lsn, stamp_->frame_crc});
  slot_ = std::make_shared<Slot>();
  // A thread of its own: the load runs beside the replay on the open's critical path, so it must
  // not queue behind tasks on the shared pool.
  load_ = core::concurrency::spawn_thread(
      [slot = slot_, file = *path_] { slot->loaded = index::hnsw::read_index_file(file); });
}

IndexFileOpen::~IndexFileOpen() {
  if (slot_) load_.wait();
}

std::vector<std::uint64_t>* IndexFileOpen::on_frame(const wal::FrameStamp& frame) {
  if (!stamp_) return nullptr;
  frame_check_.on_frame(frame);
  return frame.lsn > stamp_->lsn ? &touched_ : nullptr;
}

bool IndexFileOpen::finish(graph::GraphState& state) {
  std::optional<index::hnsw::LoadedIndexFile> loaded;
  if (slot_) {
    if (auto joined = load_.join(); joined) loaded = std::move(slot_->loaded);
    slot_.reset();
  }
  if (!loaded) return false;
  const auto refuse = [&](std::string_view why) {
    core::log::warn(kLogTarget, why, {{"path", path_->string()}, {"index_lsn", stamp_->lsn}});
    return false;
  };
  if (loaded->stamp != *stamp_) return refuse("vector index file changed while it was read; rebuilding the index");
  // A stamp of lsn 0 names no frame, and an index file is written only after one.
  if (stamp_->lsn == 0 || !frame_check_.held()) return refuse("vector index file does not fit the log; rebuilding the index");

  std::vector<std::pair<std::uint64_t, std::span<const float>>> items;
  std::unordered_set<std::uint64_t> seen;
  for (const std::uint64_t id : touched_) {
    if (!seen.insert(id).second) continue;
    const auto it = state.nodes.find(id);
    items.emplace_back(id, it == state.nodes.end() ? std::span<const float>{} : std::span<const float>(it->second.embedding));
  }
  // Every vector must have the file's dimension: otherwise which of them an index built one change
  // after another would hold depends on their order, which only a rebuild reproduces.
  std::vector<std::pair<std::uint64_t, std::span<const float>>> vectors;
  std::vector<std::pair<std::uint64_t, std::span<const float>>> unchanged;
  vectors.reserve(state.nodes.size());
  unchanged.reserve(state.nodes.size());
  for (const auto& [id, node] : state.nodes) {
    if (node.embedding.empty()) continue;
    if (node.embedding.size() != loaded->stamp.dimension) {
      return refuse("vector index file's dimension differs from a node's; rebuilding the index");
    }
    vectors.emplace_back(id, node.embedding);
    if (!seen.contains(id)) unchanged.emplace_back(id, node.embedding);
  }
  // The file holds each distinct vector once. The nodes that shared one when it was written, and
  // still hold it, share it again before the later changes apply: a change that removes an
  // entry's key then hands the entry to the next sharer, as it did in the index that was saved.
  loaded->index->insert_copies(unchanged);
  loaded->index->insert_many(items);
  // The stamp names a frame, not a store: two logs that end in the same frame at the same position
  // carry the same stamp. So the file is used only when it holds exactly the vectors the log gave.
  if (!loaded->index->holds_exactly(vectors)) {
    return refuse("vector index file does not hold the log's vectors; rebuilding the index");
  }
  state.store.replace_index(std::move(loaded->index));
  core::log::info(kLogTarget, "vector index loaded from its file",
                  {{"path", path_->string()}, {"index_lsn", stamp_->lsn}, {"changed_after", seen.size()}});
  return true;
}

}  // namespace storage::repo
