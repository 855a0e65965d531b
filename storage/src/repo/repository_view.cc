#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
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

// Copies of the live nodes, made on several threads: copying their texts, properties and
// embeddings is most of a live view's work, and each copies alone; the map is filled here. Throws
// std::bad_alloc, on the calling thread, when any copy runs out of memory.
graph::NodeMap copy_nodes(const graph::NodeMap& nodes) {
  std::vector<const graph::NodeMap::value_type*> sources;
  sources.reserve(nodes.size());
  for (const auto& entry : nodes) sources.push_back(&entry);
  std::vector<std::optional<core::model::Node>> copies(sources.size());
  constexpr std::size_t kMaxCopyThreads = 8;
  constexpr std::size_t kNodesPerThread = 1024;
  const std::size_t hardware = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  const std::size_t threads = std::min({hardware, kMaxCopyThreads, sources.size() / kNodesPerThread + 1});
  std::atomic<std::size_t> next{0};
  std::atomic<bool> short_of_memory{false};
  auto work = [&]() noexcept {
    constexpr std::size_t kStep = 64;
    try {
      for (std::size_t from = next.fetch_add(kStep); from < sources.size(); from = next.fetch_add(kStep)) {
        const std::size_t to = std::min(sources.size(), from + kStep);
        for (std::size_t i = from; i < to; ++i) copies[i].emplace(sources[i]->second);
      }
    } catch (const std::bad_alloc&) {
      // A helper may not throw: the others stop taking nodes, and the calling thread throws.
      short_of_memory = true;
      next = sources.size();
    }
  };
  {
    std::vector<std::jthread> helpers;
    try {
      helpers.reserve(threads - 1);
      for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
    } catch (...) {
      // A helper that cannot start leaves its share to the others: the counter hands out every node.
    }
    work();
  }  // joins the helpers
  if (short_of_memory) throw std::bad_alloc();
  // The copy keeps the map's iteration order, which reads such as embedding_dimension follow: with
  // the same bucket count, inserting in reverse order rebuilds the same order. Checked, and copied
  // whole when it differs.
  graph::NodeMap out;
  out.max_load_factor(nodes.max_load_factor());
  out.rehash(nodes.bucket_count());
  for (std::size_t i = copies.size(); i-- > 0;) out.emplace(sources[i]->first, std::move(*copies[i]));
  if (!std::ranges::equal(out, nodes, [](const auto& a, const auto& b) { return a.first == b.first; })) return nodes;
  return out;
}

}  // namespace

std::optional<GraphView> Repository::view_of_live_graph(std::uint64_t target, std::string_view snapshot_id) const {
  // The three parts are read under their locks held together, in lock order, so no commit's apply
  // falls between them, and applied_frame_ (guarded by store_mu_) names the frame they hold.
  std::shared_lock nodes(nodes_mu_);
  std::shared_lock store(store_mu_);
  if (applied_frame_.lsn != target) return std::nullopt;
  std::shared_lock edge_properties(edge_properties_mu_);

  graph::GraphState state(index_memory_);
  state.store = store_.copy_without_index();
  state.nodes = copy_nodes(nodes_);
  state.edge_properties = edge_properties_;
  if (index_building_.load()) {
    // While the index built after the open has yet to take over, the live index only records which
    // vectors it will hold; the view records the same ids and compares their vectors exactly.
    const index::hnsw::VectorIndex& live_index = store_.index();
    const std::optional<std::size_t> dimension = live_index.deferred_dimension();
    const std::size_t live_len = live_index.deferred_ids().size();
    state.store.defer_index_changes();
    if (dimension) {
      for (const auto& [id, node] : state.nodes) {
        if (node.embedding.size() == *dimension) state.store.index_insert(id, node.embedding);
      }
    }
    GraphView view(std::move(state), std::string(snapshot_id));
    // A node whose vector the live index refused would be held here: such a graph is left to the
    // replay, which settles it in order.
    if (view.vector_count() != live_len) return std::nullopt;
    return view;
  }
  const graph::GraphStore& live = store_;
  LiveIndex live_index{live.shared_index(), live.index_changes(),
                       live.index_changes()->load(std::memory_order_acquire)};
  return GraphView(std::move(state), std::string(snapshot_id), std::move(live_index));
}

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

  // The current position, when the live graph stands exactly at it, is copied from memory: the
  // same graph the replay would rebuild, without reading the log.
  if (*target == durable) {
    if (std::optional<GraphView> live = view_of_live_graph(*target, snapshot_id)) return std::move(*live);
  }

  auto loaded = replay::load_snapshot(snapshot_dir_, *target, index_memory_);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const std::uint64_t snapshot_lsn = loaded->lsn;
  graph::GraphState& state = loaded->state;

  if (snapshot_lsn < *target) {
    // The file up to the durable position never changes while the repository is open: the log
    // only grows, and only its own open cuts a tail. A separate read-only handle therefore reads
    // it safely beside appends, and the owner's handle and counters are left alone.
    // A node whose logged embedding is the one the live graph holds for it shares the live copy:
    // most nodes of an earlier position still hold theirs, and allocating and copying each
    // embedding anew would be most of the replay's work.
    std::vector<std::pair<std::uint64_t, core::model::Embedding>> live_embeddings;
    {
      std::shared_lock nodes(nodes_mu_);
      live_embeddings.reserve(nodes_.size());
      for (const auto& [id, node] : nodes_) live_embeddings.emplace_back(id, node.embedding);
    }
    const archive::KnownEmbeddings known(std::move(live_embeddings));
    replay::FrameApplier applier(snapshot_lsn, state, wal_path_, &known);
    // The log is read as the open read it, so its first frame may carry an lsn up to one above the
    // snapshot file the open started from. A view that starts from an older file needs the frames
    // between them, and a log that begins after that file's lsn does not hold them: nothing is
    // applied then, and the view is refused.
    std::uint64_t first_lsn = 0;
    auto last = wal::read_log_up_to(
        wal_path_, *target, wal_options_, *cipher_,
        [&](const wal::FrameAt& frame, std::vector<std::byte> plaintext) -> std::expected<void, wal::WalError> {
          if (first_lsn == 0) first_lsn = frame.stamp.lsn;
          if (first_lsn > snapshot_lsn + 1) return {};
          return applier.add(frame.stamp.lsn, frame.offset, std::move(plaintext), nullptr);
        });
    if (!last) return std::unexpected(RepositoryError::from_wal(std::move(last.error())));
    if (first_lsn > snapshot_lsn + 1) {
      core::log::error(kLogTarget, "log file begins after the snapshot file a view starts from",
                       {{"path", wal_path_.string()},
                        {"first_lsn", first_lsn},
                        {"snapshot_lsn", snapshot_lsn},
                        {"target_lsn", *target}});
      return std::unexpected(RepositoryError::of(RepositoryErrc::SnapshotNotFound, std::string(snapshot_id)));
    }
    if (auto applied = applier.finish(); !applied) {
      return std::unexpected(RepositoryError::from_wal(std::move(applied.error())));
    }
    if (first_lsn == 0) {
      // The log holds no frame up to the target: it begins after it, as a log kept short by
      // starting it after a snapshot file does, and no snapshot file holds the target.
      core::log::error(kLogTarget, "position lies before the log's first frame, and no snapshot file holds it",
                       {{"path", wal_path_.string()}, {"snapshot_lsn", snapshot_lsn}, {"target_lsn", *target}});
      return std::unexpected(RepositoryError::of(RepositoryErrc::SnapshotNotFound, std::string(snapshot_id)));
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
