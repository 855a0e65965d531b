#include <chrono>
#include <memory>
#include <new>
#include <string_view>
#include <system_error>

#include "core/log/log.h"
#include "repo/index_file_writer.h"
#include "storage/index/hnsw/hnsw_index.h"
#include "storage/index/hnsw/index_file.h"
#include "storage/repo/repository.h"

namespace storage::repo {

namespace {

constexpr std::string_view kLogTarget = "storage::repo";

}  // namespace

void Repository::note_applied_locked(const wal::FrameStamp& frame, std::uint64_t node_changes) {
  applied_frame_ = frame;
  changes_since_index_file_.fetch_add(node_changes);
}

void Repository::schedule_index_file() {
  if (!index_file_ || changes_since_index_file_.load() < index_file_changes_) return;
  std::lock_guard lock(index_writer_mu_);
  if (index_writer_ && !index_writer_->task.wait_for(std::chrono::nanoseconds(0))) return;  // one is running
  // A thread of its own, as rare as the writes: a write holds the store's lock shared and then
  // syncs a large file, which must not occupy a thread of the shared pool. Without the memory for
  // it the file waits: its changes stay counted, and a later commit schedules the write again.
  try {
    if (!index_writer_) index_writer_ = std::make_unique<IndexFileWriter>();
    index_writer_->task = core::concurrency::spawn_thread([this] { write_index_file_now(); });
  } catch (const std::bad_alloc&) {
    try {
      core::log::swallow(kLogTarget, "vector index file write not started; a later commit starts it",
                         "not enough memory", {{"path", index_file_->string()}});
    } catch (...) {
      // Not even the line fits in memory; the commit still returns its success.
    }
  }
}

void Repository::wait_for_index_file() const {
  std::lock_guard lock(index_writer_mu_);
  if (index_writer_) index_writer_->task.wait();
}

void Repository::write_index_file_now() {
  if (!index_file_) return;
  std::shared_lock store(store_mu_);
  const std::uint64_t changes = changes_since_index_file_.load();
  // While a build runs the live index holds no vectors yet; its file is written once it takes over.
  if (changes == 0 || index_building_.load()) return;
  const auto* index = dynamic_cast<const index::hnsw::HnswIndex*>(&store_.index());
  if (index == nullptr) return;
  if (index->is_empty()) {
    // Nothing to keep; a file of an earlier position would only be loaded to be emptied.
    std::error_code ec;
    std::filesystem::remove(*index_file_, ec);
    changes_since_index_file_.fetch_sub(changes);
    return;
  }
  const std::uint64_t lsn = applied_frame_.lsn;
  // Commits wait only while the index is read; the sync and the rename run without the lock.
  auto written =
      index::hnsw::write_index_file(*index_file_, lsn, applied_frame_.crc, *index, [&store] { store.unlock(); });
  if (!written) {
    core::log::warn(kLogTarget, "vector index file not written; the next open rebuilds what it lacks",
                    {{"path", index_file_->string()}, {"lsn", lsn}, {"errno", written.error().value()}});
    return;
  }
  changes_since_index_file_.fetch_sub(changes);
  core::log::info(kLogTarget, "vector index file written", {{"path", index_file_->string()}, {"lsn", lsn}});
}

}  // namespace storage::repo
