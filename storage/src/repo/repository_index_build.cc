#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>

#include "core/log/log.h"
#include "repo/index_build.h"
#include "storage/index/exact/exact_search.h"
#include "storage/index/hnsw/hnsw_index.h"
#include "storage/repo/replay.h"
#include "storage/repo/repository.h"

namespace storage::repo {

namespace {

constexpr std::string_view kLogTarget = "storage::repo";
// A catch-up round of at most this many changed ids is the last: it runs while commits and index
// searches wait, and then the built index takes over. A larger one runs with searches going on.
constexpr std::size_t kLastRound = 1024;

using Items = std::vector<std::pair<std::uint64_t, std::span<const float>>>;

// Each id of `ids` once, with its node's embedding in `nodes` where `live` holds a vector under
// it, and empty where it holds none (a deleted node, or one whose vector the live index left out:
// of another length than the one it fixed, which a rebuilt index must not fix differently).
Items current_vectors(const std::vector<std::uint64_t>& ids, const graph::NodeMap& nodes,
                      const index::hnsw::VectorIndex& live) {
  Items items;
  items.reserve(ids.size());
  std::unordered_set<std::uint64_t> seen;
  for (const std::uint64_t id : ids) {
    if (!seen.insert(id).second) continue;
    const auto it = nodes.find(id);
    const bool held = it != nodes.end() && live.contains(id);
    items.emplace_back(id, held ? std::span<const float>(it->second.embedding) : std::span<const float>{});
  }
  return items;
}

// Logs why a build (the open's, or a compaction when `compaction`) failed.
void log_failed_build(bool compaction, std::string_view reason) {
  if (compaction) {
    core::log::error(kLogTarget, "vector index compaction failed; the index keeps its tombstones",
                     {{"reason", std::string(reason)}});
  } else {
    core::log::error(kLogTarget, "vector index build failed; vector searches compare every vector until the next open",
                     {{"reason", std::string(reason)}});
  }
}

}  // namespace

void Repository::start_index_build() {
  const std::vector<std::uint64_t> ids = store_.index().deferred_ids();
  if (ids.empty()) {
    store_.apply_deferred_index(replay::embedding_lookup(nodes_));
    return;
  }
  index_build_ = std::make_unique<IndexBuild>();
  IndexBuild& build = *index_build_;
  build.embeddings.reserve(ids.size());
  build.items.reserve(ids.size());
  for (const std::uint64_t id : ids) {
    const auto it = nodes_.find(id);
    if (it == nodes_.end()) continue;
    build.embeddings.push_back(it->second.embedding);
    build.items.emplace_back(id, build.embeddings.back());
  }
  index_building_.store(true);
  // A thread of its own: the build takes about as long as its adds on every hardware thread, and
  // must not hold a thread of the shared pool, which its adds use.
  index_build_->task = core::concurrency::spawn_thread([this] { run_index_builds(); });
  if (!index_build_->task.wait_for(std::chrono::nanoseconds(0))) return;
  // A task that has already ended either built the index or never started.
  if (auto joined = index_build_->task.join(); !joined && joined.error().code == core::concurrency::JoinErrc::Cancelled) {
    run_index_builds();  // no thread could be started: the open builds as it used to
  }
}

bool Repository::compaction_due_locked() const {
  const auto* live = dynamic_cast<const index::hnsw::HnswIndex*>(&store_.index());
  return live != nullptr && live->compaction_due();
}

void Repository::compact_if_due() {
  {
    std::shared_lock store(store_mu_);
    if (index_compacting_.load() || !compaction_due_locked()) return;
  }
  start_compaction();
}

void Repository::start_compaction() {
  // A caller waiting for the build holds the lock until it ends; a commit never waits for that,
  // and a later one starts the compaction.
  std::unique_lock lock(index_build_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  if (index_build_ && !index_build_->task.wait_for(std::chrono::nanoseconds(0))) return;  // one runs
  if (index_building_.load()) return;
  // The task before has ended; its handle is joined with it. Whatever fails from here (memory for
  // the held vectors, or for the task's state) leaves the live index as it is, and a later commit
  // tries again: a commit calls this once its frame is applied, and returns its success whatever
  // happens here.
  bool prepared = false;
  const auto failed = [&](const char* reason) {
    if (prepared) end_failed_build();
    try {
      log_failed_build(true, reason);
    } catch (...) {
      // Not even the line fits in memory; the commit still returns its success.
    }
  };
  try {
    index_build_ = std::make_unique<IndexBuild>();
    if (!prepare_compaction()) return;
    prepared = true;
    if (compaction_hook_) compaction_hook_(CompactionStep::Start);
    index_build_->task = core::concurrency::spawn_thread([this] { run_index_builds(); });
  } catch (const std::exception& e) {
    return failed(e.what());
  } catch (...) {
    return failed("unknown exception");
  }
  if (!index_build_->task.wait_for(std::chrono::nanoseconds(0))) return;
  if (auto joined = index_build_->task.join(); !joined && joined.error().code == core::concurrency::JoinErrc::Cancelled) {
    // No thread could be started: the live index stays as it is, and a later commit tries again.
    end_failed_build();
  }
}

void Repository::run_index_builds() {
  // The deletes that a build brought in can leave its own index due: it compacts again. A rebuild
  // never makes its index due by itself, so this ends once commits stop changing vectors.
  try {
    do {
      if (index_build_->compaction && compaction_hook_) compaction_hook_(CompactionStep::Build);
      run_index_build();
    } while (prepare_compaction());
  } catch (const std::exception& e) {
    log_failed_build(index_build_->compaction, e.what());
    end_failed_build();
  } catch (...) {
    log_failed_build(index_build_->compaction, "unknown exception");
    end_failed_build();
  }
}

void Repository::end_failed_build() {
  IndexBuild& build = *index_build_;
  std::shared_lock nodes(nodes_mu_);
  std::unique_lock store(store_mu_);
  // As a stopped build: the live index goes on answering (exactly, when the open's build failed),
  // and commits note nothing more for it.
  build.failed = true;
  build.changed = {};
  index_compacting_.store(false);
}

bool Repository::prepare_compaction() {
  IndexBuild& build = *index_build_;
  std::shared_lock nodes(nodes_mu_);
  std::unique_lock store(store_mu_);
  const auto* live = dynamic_cast<const index::hnsw::HnswIndex*>(&store_.index());
  if (build.stop.load() || index_building_.load() || live == nullptr || !live->compaction_due()) {
    index_compacting_.store(false);
    return false;
  }
  build.compaction = true;
  if (compaction_hook_) compaction_hook_(CompactionStep::Gather);
  build.embeddings.clear();
  build.items.clear();
  build.changed.clear();
  const std::size_t held = live->len();
  build.embeddings.reserve(held);
  build.items.reserve(held);
  for (const auto& [id, node] : nodes_) {
    if (node.embedding.empty() || !live->contains(id)) continue;
    build.embeddings.push_back(node.embedding);
    build.items.emplace_back(id, build.embeddings.back());
  }
  // From here on commits note their changes for the build.
  index_compacting_.store(true);
  return true;
}

void Repository::wait_for_index_build() const {
  std::lock_guard lock(index_build_mu_);
  if (index_build_) index_build_->task.wait();
}

void Repository::stop_index_build() {
  if (index_build_) index_build_->stop.store(true);
  wait_for_index_build();
}

void Repository::run_index_build() {
  IndexBuild& build = *index_build_;
  const auto started = std::chrono::steady_clock::now();
  const std::size_t vectors = build.items.size();
  // The items borrow the build's own references to the embeddings, valid whatever commits do.
  auto built = std::make_unique<index::hnsw::HnswIndex>();
  const auto elapsed_ms = [&started] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  };
  const auto stopped = [&] {
    if (build.compaction) {
      core::log::info(kLogTarget, "vector index compaction stopped by the close; the index keeps its tombstones",
                      {{"vectors", vectors}, {"build_ms", elapsed_ms()}});
      return;
    }
    core::log::info(kLogTarget, "vector index build stopped by the close; the next open builds it again",
                    {{"vectors", vectors}, {"build_ms", elapsed_ms()}});
  };
  if (!built->insert_many_unless_stopped(build.items, build.stop)) return stopped();

  std::size_t caught_up = 0;
  std::size_t tombstones = 0;  // a compaction's: those of the index it replaced
  for (;;) {
    // The node map's embeddings cannot change while nodes_mu_ is held shared: commits apply under
    // it held exclusively.
    std::shared_lock nodes(nodes_mu_);
    std::unique_lock store(store_mu_);
    const std::vector<std::uint64_t> changed = std::exchange(build.changed, {});
    const bool last = changed.size() <= kLastRound;
    // What the live index holds under the changed ids, which no commit changes while nodes_mu_
    // is held: the built index takes over holding exactly what the live one holds.
    const Items current = current_vectors(changed, nodes_, store_.index());
    if (!last) store.unlock();
    if (!built->insert_many_unless_stopped(current, build.stop)) return stopped();
    caught_up += current.size();
    if (!last) continue;
    if (build.compaction) {
      const auto* live = dynamic_cast<const index::hnsw::HnswIndex*>(&store_.index());
      tombstones = live != nullptr ? live->tombstones() : 0;
    }
    store_.replace_index(std::move(built));
    index_building_.store(false);
    index_compacting_.store(false);
    // Worth a file at the next chance, as a loaded file brought up to date with as many changes.
    if (!store_.index().is_empty()) changes_since_index_file_.fetch_add(index_file_changes_);
    break;
  }
  // Nothing reads them once the index took over. The embeddings the nodes no longer share are
  // freed outside the locks.
  build.items = {};
  build.embeddings = {};
  if (build.compaction) {
    index_compactions_.fetch_add(1);
    core::log::info(kLogTarget, "vector index compacted",
                    {{"vectors", vectors}, {"tombstones_dropped", tombstones}, {"changed_during_build", caught_up},
                     {"build_ms", elapsed_ms()}});
  } else {
    core::log::info(kLogTarget, "vector index built from the log",
                    {{"vectors", vectors}, {"changed_during_build", caught_up}, {"build_ms", elapsed_ms()}});
  }
  schedule_index_file();
}

void Repository::note_build_changes_locked(std::span<const graph::GraphMutation> mutations) {
  if (!index_building_.load() && !index_compacting_.load()) return;
  IndexBuild& build = *index_build_;
  if (build.failed) return;
  for (const graph::GraphMutation& m : mutations) {
    std::uint64_t id = 0;
    if (const auto* put = std::get_if<wal::PutNode>(&m.body)) {
      id = put->node.id;
    } else if (const auto* deleted = std::get_if<wal::DeleteNode>(&m.body)) {
      id = deleted->id;
    } else {
      continue;
    }
    build.changed.push_back(id);
  }
}

std::vector<Repository::ScoredId> Repository::exact_search(std::span<const float> query, std::size_t k,
                                                           const graph::SearchScope& scope) const {
  std::shared_lock nodes(nodes_mu_);
  std::shared_lock store(store_mu_);
  // The build took over since the caller looked.
  if (!index_building_.load()) return store_.scoped_search(query, k, scope);
  // The live index records which vectors it will hold: all of the length it fixed, so a node of
  // another length is left out, as the index leaves it out.
  const std::optional<std::size_t> dimension = store_.index().deferred_dimension();
  if (!dimension || *dimension != query.size() || k == 0) return {};
  std::vector<index::exact::IdVector> vectors;
  const auto add = [&](std::uint64_t id, const core::model::Node& node) {
    if (node.embedding.size() == *dimension) vectors.emplace_back(id, node.embedding);
  };
  const std::optional<graph::ScopedNodes> scoped = store_.scoped_nodes(scope);
  if (!scoped) return {};
  if (!scoped->selects_all()) {
    // The scope's own ids, so that the scan costs what the scope holds.
    const std::vector<std::uint64_t> ids = scoped->list();
    vectors.reserve(ids.size());
    for (const std::uint64_t id : ids) {
      if (const auto it = nodes_.find(id); it != nodes_.end()) add(id, it->second);
    }
  } else {
    vectors.reserve(nodes_.size());
    for (const auto& [id, node] : nodes_) add(id, node);
  }
  return index::exact::exact_search(vectors, query, k);
}

}  // namespace storage::repo
