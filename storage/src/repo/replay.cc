#include "storage/repo/replay.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <limits>
#include <thread>
#include <variant>
#include <utility>

#include "core/concurrency/shared_items.h"
#include "core/io/posix.h"
#include "core/log/fatal.h"
#include "core/log/log.h"
#include "snapshot/replace_file.h"
#include "storage/graph/apply.h"
#include "storage/snapshot/snapshot_files.h"
#include "storage/wal/wal_entry.h"

namespace storage::repo::replay {

namespace {

constexpr std::string_view kLogTarget = "storage::repo::replay";
// Threads that decode one batch, this one included.
constexpr std::size_t kMaxDecodeThreads = 8;

// Reads and decodes the chosen file. A file that cannot be read, does not decode or records
// another lsn than its name fails the load: an older file is not tried instead, since the log
// need not hold the frames between it and the chosen one.
std::expected<snapshot::GraphSnapshot, RepositoryError> read_chosen(const snapshot::SnapshotFile& file) {
  auto bytes = snapshot::read_whole_file(file.path);
  if (!bytes && bytes.error() == core::io::kNotRegularFile) {
    // A FIFO or device by a snapshot file's name is as unusable as a damaged file.
    core::log::error(kLogTarget, "snapshot file is not a regular file",
                     {{"path", file.path.string()}, {"lsn", file.lsn}});
    return std::unexpected(RepositoryError::of(RepositoryErrc::Deserialization));
  }
  if (!bytes) {
    core::log::error(kLogTarget, "snapshot file cannot be read",
                     {{"path", file.path.string()}, {"lsn", file.lsn}, {"errno", bytes.error().value()}});
    return std::unexpected(RepositoryError::from_snapshot(snapshot::SnapshotError::from_io(bytes.error())));
  }
  auto decoded = snapshot::GraphSnapshot::decode(*bytes);
  if (!decoded) {
    core::log::error(kLogTarget, "snapshot file does not decode",
                     {{"path", file.path.string()}, {"lsn", file.lsn}, {"size", bytes->size()}});
    return std::unexpected(RepositoryError::of(RepositoryErrc::Deserialization));
  }
  if (decoded->lsn != file.lsn) {
    core::log::error(kLogTarget, "snapshot file records another lsn than its name",
                     {{"path", file.path.string()}, {"lsn", file.lsn}, {"recorded_lsn", decoded->lsn}});
    return std::unexpected(RepositoryError::of(RepositoryErrc::Deserialization));
  }
  return std::move(*decoded);
}

// Appends the ids of the nodes an entry puts or deletes.
struct TouchedIds {
  std::vector<std::uint64_t>& ids;
  void operator()(const wal::PutNode& op) const { ids.push_back(op.node.id); }
  void operator()(const wal::DeleteNode& op) const { ids.push_back(op.id); }
  void operator()(const wal::PutEdge&) const {}
  void operator()(const wal::RecordIdempotency&) const {}
  void operator()(const wal::Batch& batch) const {
    for (const wal::GraphOp& op : batch.ops) std::visit(*this, op.body);
  }
};

// An empty graph whose vector index defers its changes until build_index.
graph::GraphState deferred_state(const IndexMemoryOptions& options) {
  graph::GraphState state(options);
  state.store.defer_index_changes();
  return state;
}

graph::GraphState rebuild_deferred(snapshot::GraphSnapshot snapshot, const IndexMemoryOptions& options) {
  graph::GraphState state = deferred_state(options);
  state.nodes.reserve(snapshot.nodes.size());
  for (core::model::Node& node : snapshot.nodes) {
    state.store.index_insert(node.id, node.embedding);
    const auto old = state.nodes.find(node.id);
    state.store.note_node(node.id, old != state.nodes.end() ? &old->second : nullptr, &node);
    const std::uint64_t id = node.id;
    state.nodes.insert_or_assign(id, std::move(node));
  }
  for (const snapshot::SnapshotEdge& edge : snapshot.edges) {
    state.store.add_adjacency(edge.source, edge.target, edge.relation, edge.weight);
  }
  for (transaction::IdempotencyRecord& record : snapshot.idempotency) {
    state.idempotency.insert_or_assign(std::move(record.key), std::move(record.node_ids));
  }
  for (snapshot::EdgeProperties& entry : snapshot.edge_properties) {
    state.edge_properties.insert_or_assign(graph::EdgeKey{entry.source, entry.target, std::move(entry.relation)},
                                           std::move(entry.properties));
  }
  return state;
}

}  // namespace

graph::GraphState rebuild(snapshot::GraphSnapshot snapshot, const IndexMemoryOptions& options) {
  graph::GraphState state = rebuild_deferred(std::move(snapshot), options);
  build_index(state);
  return state;
}

index::hnsw::VectorLookup embedding_lookup(const graph::NodeMap& nodes) {
  return [&nodes](std::uint64_t id) -> std::span<const float> {
    const auto it = nodes.find(id);
    if (it == nodes.end()) return {};
    return it->second.embedding;
  };
}

void build_index(graph::GraphState& state) { state.store.apply_deferred_index(embedding_lookup(state.nodes)); }

std::expected<LoadedGraph, RepositoryError> load_snapshot(const std::optional<std::filesystem::path>& directory,
                                                          std::optional<std::uint64_t> target,
                                                          const IndexMemoryOptions& options) {
  if (!directory) return LoadedGraph{deferred_state(options), 0};
  auto latest = snapshot::find_latest(*directory, target.value_or(std::numeric_limits<std::uint64_t>::max()));
  if (!latest) return std::unexpected(RepositoryError::from_snapshot(std::move(latest.error())));
  return load_snapshot_file(*latest, options);
}

std::expected<LoadedGraph, RepositoryError> load_snapshot_file(const std::optional<snapshot::SnapshotFile>& file,
                                                               const IndexMemoryOptions& options) {
  if (!file) return LoadedGraph{deferred_state(options), 0};
  auto decoded = read_chosen(*file);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return LoadedGraph{rebuild_deferred(std::move(*decoded), options), file->lsn};
}

// A batch and its decoded entries, filled by the crew's threads and by the thread that applies
// them. A crew thread holds the batch while it works on it, so one that comes late finds nothing
// left to take and lets go; the applying thread waits only for frames a crew thread took.
struct FrameApplier::Decoding {
  Decoding(std::vector<Frame> batch, const archive::KnownEmbeddings* known_embeddings)
      : frames(std::move(batch)),
        decoded(frames.size()),
        no_memory(frames.size()),
        items(frames.size()),
        known(known_embeddings) {}

  std::vector<Frame> frames;
  std::vector<std::optional<wal::WalEntry>> decoded;
  // Whether memory ran out while decoding the frame: its entry is missing although it may decode.
  std::vector<char> no_memory;
  core::concurrency::SharedItems items;
  const archive::KnownEmbeddings* known;

  void work() noexcept {
    items.take([this](std::size_t i) {
      try {
        auto entry = wal::WalEntry::decode(frames[i].plaintext, known);
        if (entry) decoded[i] = std::move(*entry);
      } catch (const std::bad_alloc&) {
        no_memory[i] = 1;
      }
      std::vector<std::byte>().swap(frames[i].plaintext);
    });
  }

  // Decodes what is left, then waits for the frames the crew took.
  void finish() noexcept {
    work();
    items.wait_all();
  }
};

// The helper threads of one replay, started as its batches first need them and kept until it
// ends: a replay of small frames starts a batch every millisecond or two, and threads started per
// batch cost more than the decoding they would take over. The threads are declared last, so that
// they are joined before the rest is destroyed.
struct FrameApplier::Crew {
  std::mutex mu;
  std::condition_variable posted;
  std::shared_ptr<Decoding> batch;  // Guarded by mu: the batch posted last.
  std::uint64_t generation = 0;     // Guarded by mu: how many batches were posted.
  bool stop = false;                // Guarded by mu.
  std::vector<std::jthread> threads;

  ~Crew() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    posted.notify_all();
    threads.clear();  // joins them
  }

  // Has at least `helpers` threads (fewer when no more can start) take part in `decoding`.
  void post(const std::shared_ptr<Decoding>& decoding, std::size_t helpers) {
    {
      std::lock_guard lock(mu);
      batch = decoding;
      ++generation;
    }
    posted.notify_all();
    try {
      while (threads.size() < helpers) threads.emplace_back([this, seen = generation - 1] { loop(seen); });
    } catch (const std::system_error&) {
      // A helper that cannot start leaves its share to the others: the counter hands out every frame.
    }
  }

  void loop(std::uint64_t seen) noexcept {
    for (;;) {
      std::shared_ptr<Decoding> decoding;
      {
        std::unique_lock lock(mu);
        posted.wait(lock, [&] { return stop || generation != seen; });
        if (stop) return;
        seen = generation;
        decoding = batch;
      }
      decoding->work();
    }
  }
};

// The thread that applies the decoded batches in log order while the caller reads the next ones:
// a batch waits here for its decoding, then its entries are applied one after another. At most
// kQueued batches wait, so that a reader faster than the applying holds a bounded number of
// batches. The first frame that does not decode stops the applying for good. The thread is
// declared last, so that it is joined before the rest is destroyed.
struct FrameApplier::Applying {
  static constexpr std::size_t kQueued = 1;

  std::mutex mu;
  std::condition_variable changed;
  std::deque<std::shared_ptr<Decoding>> queue;  // Guarded by mu.
  bool busy = false;                            // Guarded by mu: a batch taken off the queue is not yet applied.
  bool stop = false;                            // Guarded by mu.
  std::optional<wal::WalError> failure;         // Guarded by mu.
  std::jthread thread;

  ~Applying() {
    {
      std::lock_guard lock(mu);
      stop = true;
      queue.clear();
    }
    changed.notify_all();
  }
};

FrameApplier::FrameApplier(std::uint64_t snapshot_lsn, graph::GraphState& state, std::filesystem::path log_path,
                           const archive::KnownEmbeddings* known)
    : snapshot_lsn_(snapshot_lsn), state_(state), log_path_(std::move(log_path)), known_(known) {}

FrameApplier::~FrameApplier() = default;

std::expected<void, wal::WalError> FrameApplier::add(std::uint64_t lsn, std::uint64_t offset,
                                                     std::vector<std::byte> plaintext,
                                                     std::vector<std::uint64_t>* touched) {
  if (lsn <= snapshot_lsn_) return {};
  try {
    batch_.push_back(Frame{lsn, offset, std::move(plaintext), touched});
    batch_bytes_ += batch_.back().plaintext.size();
    if (batch_.size() < kBatchFrames && batch_bytes_ < kBatchBytes) return {};
    // Decoding is most of a replay's work and each frame decodes alone, so a batch decodes on other
    // threads, and is applied on one more, while this one reads the next; applying keeps the log's
    // order.
    return post_batch();
  } catch (const std::bad_alloc&) {
    return std::unexpected(no_memory_failure("not enough memory to replay a log frame", lsn, offset));
  }
}

std::expected<void, wal::WalError> FrameApplier::finish() {
  // The batch is handed over in post_batch; a failure names its first frame.
  const std::uint64_t first_lsn = batch_.empty() ? 0 : batch_.front().lsn;
  const std::uint64_t first_offset = batch_.empty() ? 0 : batch_.front().offset;
  std::expected<void, wal::WalError> posted;
  try {
    posted = post_batch();
  } catch (const std::bad_alloc&) {
    posted = std::unexpected(no_memory_failure("not enough memory to replay a log frame", first_lsn, first_offset));
  }
  if (!posted) return posted;
  if (!applying_) return {};
  std::unique_lock lock(applying_->mu);
  applying_->changed.wait(lock, [&] { return applying_->queue.empty() && !applying_->busy; });
  // Moved: its text is not copied where memory may have run out.
  if (applying_->failure) return std::unexpected(std::move(*applying_->failure));
  return {};
}

std::expected<void, wal::WalError> FrameApplier::post_batch() {
  if (inline_failure_) return std::unexpected(*inline_failure_);
  if (batch_.empty()) return {};
  auto decoding = std::make_shared<Decoding>(std::move(batch_), known_);
  batch_.clear();
  batch_bytes_ = 0;
  const std::size_t hardware = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  // The thread that applies the batch helps with what is left when it comes for it.
  const std::size_t helpers = std::min({hardware, kMaxDecodeThreads, decoding->frames.size() / 4 + 1}) - 1;
  if (helpers > 0) {
    if (!crew_) crew_ = std::make_unique<Crew>();
    crew_->post(decoding, helpers);
  }
  if (!applying_ && !apply_here_) {
    auto applying = std::make_unique<Applying>();
    try {
      applying->thread = std::jthread([this, a = applying.get()] { apply_loop(*a); });
      applying_ = std::move(applying);
    } catch (const std::system_error&) {
      apply_here_ = true;  // no thread: this one applies each batch as it is posted
    }
  }
  if (apply_here_) {
    decoding->finish();
    auto applied = apply_batch(*decoding);
    if (!applied) inline_failure_ = applied.error();
    return applied;
  }
  std::unique_lock lock(applying_->mu);
  applying_->changed.wait(lock, [&] { return applying_->queue.size() < Applying::kQueued || applying_->failure; });
  if (applying_->failure) return std::unexpected(*applying_->failure);
  applying_->queue.push_back(std::move(decoding));
  lock.unlock();
  applying_->changed.notify_all();
  return {};
}

void FrameApplier::apply_loop(Applying& applying) noexcept {
  for (;;) {
    std::shared_ptr<Decoding> decoding;
    {
      std::unique_lock lock(applying.mu);
      applying.changed.wait(lock, [&] { return applying.stop || !applying.queue.empty(); });
      if (applying.stop) return;
      decoding = std::move(applying.queue.front());
      applying.queue.pop_front();
      applying.busy = true;
    }
    applying.changed.notify_all();
    decoding->finish();
    auto applied = apply_batch(*decoding);
    {
      std::lock_guard lock(applying.mu);
      applying.busy = false;
      if (!applied) {
        applying.failure = std::move(applied.error());
        applying.queue.clear();
      }
    }
    applying.changed.notify_all();
  }
}

std::expected<void, wal::WalError> FrameApplier::apply_batch(Decoding& decoding) {
  std::vector<Frame>& frames = decoding.frames;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // The frame may well decode: cutting the log there would drop what a start with more memory
    // replays.
    if (decoding.no_memory[i] != 0) {
      return std::unexpected(
          no_memory_failure("not enough memory to decode a log frame", frames[i].lsn, frames[i].offset));
    }
    std::optional<wal::WalEntry>& entry = decoding.decoded[i];
    if (!entry) {
      // Cutting the file at the frame's offset keeps every frame before it.
      // Written without allocating: this runs on the thread that applies, which may not throw.
      core::log::error_plain(kLogTarget, "log frame does not decode as a graph entry",
                             {{"path", log_path_.native()}, {"offset", frames[i].offset}, {"lsn", frames[i].lsn}});
      return std::unexpected(wal::WalError{wal::WalErrc::CorruptEntry, {}, {}});
    }
    try {
      if (frames[i].touched != nullptr) std::visit(TouchedIds{*frames[i].touched}, entry->body);
      graph::apply(std::move(*entry), state_);
    } catch (const std::bad_alloc&) {
      // The state holds part of the frame: the caller drops it (the open fails), and a later start
      // replays the frame whole.
      return std::unexpected(
          no_memory_failure("not enough memory to apply a log frame", frames[i].lsn, frames[i].offset));
    }
  }
  return {};
}

wal::WalError FrameApplier::no_memory_failure(std::string_view what, std::uint64_t lsn,
                                              std::uint64_t offset) const noexcept {
  // Memory may still be short: neither the line nor the error's text may fail the report.
  core::log::error_plain(
      kLogTarget, what,
      {{"path", log_path_.native()}, {"offset", offset}, {"lsn", lsn}, {"errno", std::uint64_t{ENOMEM}}});
  return wal::WalError::out_of_memory();
}

std::expected<void, wal::WalError> apply_wal_frame(std::uint64_t snapshot_lsn, graph::GraphState& state,
                                                   std::uint64_t lsn, std::span<const std::byte> plaintext,
                                                   std::vector<std::uint64_t>* touched) {
  if (lsn <= snapshot_lsn) return {};
  auto entry = wal::WalEntry::decode(plaintext);
  if (!entry) {
    core::log::error(kLogTarget, "log frame does not decode as a graph entry", {{"lsn", lsn}, {"size", plaintext.size()}});
    return std::unexpected(wal::WalError{wal::WalErrc::CorruptEntry, {}, {}});
  }
  if (touched != nullptr) std::visit(TouchedIds{*touched}, entry->body);
  graph::apply(std::move(*entry), state);
  return {};
}

}  // namespace storage::repo::replay
