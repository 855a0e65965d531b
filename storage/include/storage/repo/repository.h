#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/graph_records.h"
#include "storage/graph/adjacency.h"
#include "storage/graph/edge_key.h"
#include "storage/graph/graph_mutation.h"
#include "storage/graph/graph_state.h"
#include "storage/graph/graph_store.h"
#include "storage/graph/session_merge.h"
#include "storage/index/hnsw/vector_index.h"
#include "storage/repo/directory_lock.h"
#include "storage/repo/graph_view.h"
#include "storage/repo/index_memory.h"
#include "storage/repo/repository_error.h"
#include "storage/repo/transaction.h"
#include "storage/session/session.h"
#include "storage/session/session_store.h"
#include "storage/snapshot/snapshot_catalog.h"
#include "storage/wal/at_rest_cipher.h"
#include "storage/wal/frame_stamp.h"
#include "storage/wal/wal.h"
#include "storage/wal/wal_options.h"

namespace storage::repo {

class SideWorker;

// Where a compaction of the vector index calls RepositoryOptions::compaction_hook.
enum class CompactionStep : std::uint8_t { Gather, Start, Build };

// When Repository::open writes beside the log.
enum class OpenWrites : std::uint8_t {
  // Before it returns.
  AtOpen,
  // Only once Repository::begin_writing is called: until then the open has changed no file but for
  // the cut of what a crash left at the log's end, and a repository destroyed before then changes
  // none either.
  Deferred,
};

// What Repository::open is given.
struct RepositoryOptions {
  // The graph log file. Its directory is the data directory: it holds the lock file (the log's
  // name with the extension "lock") and the snapshot catalog and its journal beside the log.
  std::filesystem::path wal_path;
  // Where snapshot files are read from; absent means the graph is rebuilt from the log alone.
  // Default: absent.
  std::optional<std::filesystem::path> snapshot_dir;
  // The graph log's options. Their max_first_lsn, min_last_lsn and empty_frames are the open's own
  // (see open, step 2): the values given are not used. Default: SyncPolicy::Always,
  // truncate_on_corruption false.
  wal::WalOptions wal;
  // Transforms every log payload on write and read. Default: a PassThroughCipher.
  std::shared_ptr<const wal::AtRestCipher> cipher = std::make_shared<wal::PassThroughCipher>();
  // The vector index's memory placement. Default: CPU memory.
  IndexMemoryOptions index_memory;
  // Opens the graph log's file; a test puts failures in the log's path through it.
  // Default: wal::open_wal_file.
  wal::WalFileOpener log_file_opener = wal::open_wal_file;
  // The vector index file beside the log (index_file.h) is written again, in the background, once
  // this many node puts and deletes were committed since it was last written (those the open
  // applied to a loaded file after its position count as committed), and when the repository is
  // destroyed after any; the open loads it instead of rebuilding the index when it fits the log.
  // 0 keeps no file (one already there is ignored). No file is kept either under a cipher other
  // than the PassThroughCipher: it would hold the embeddings unencrypted.
  // Default: 10000.
  std::uint64_t index_file_changes = 10'000;
  // The wall clock that stamps the catalog's entries, in milliseconds since the Unix epoch; called
  // from any thread. A reading below the last entry's time is raised past it (SnapshotCatalog::record).
  // Default: snapshot::now_ms.
  std::function<std::uint64_t()> clock_ms = snapshot::now_ms;
  // Called as a compaction of the vector index goes (Repository::index_compactions): at
  // CompactionStep::Gather before it gathers the held vectors (under the graph's locks, on the
  // committing thread or the compaction's task), at CompactionStep::Start on the committing thread
  // once they are gathered, before its task is started, and at CompactionStep::Build on its task
  // before it builds (holding no lock). A test makes a compaction fail by throwing from it, or
  // holds one back by waiting in it. Default: none.
  std::function<void(CompactionStep)> compaction_hook;
  // Called as a commit begins to apply its durable frame, under the graph's write locks: a test
  // makes memory run out while the frame is applied by lowering the process's address-space limit
  // there. Default: none.
  std::function<void()> apply_hook;
  // When the open records the recovered position in the catalog, removes a temporary vector index
  // file that a crash left and starts the vector index's background work (see open). Deferred
  // lets a caller that may still give up the start (the job log beside it failing its own open)
  // leave every file as it found it. Default: AtOpen.
  OpenWrites open_writes = OpenWrites::AtOpen;

  // The options the server starts with: `wal_path`, `snapshot_dir` present, and every default
  // above.
  [[nodiscard]] static RepositoryOptions create(std::filesystem::path wal_path, std::filesystem::path snapshot_dir);
};

// Sorts nodes by id ascending, keeping the order of equal ids.
void sort_nodes_by_id(std::vector<core::model::Node>& nodes);

// The graph store of the process: the graph log, the in-memory graph in four separately locked
// parts (nodes, the GraphStore, idempotency records, edge properties), the snapshot catalog and the
// session graphs. Every durable change goes through commit: validated against the current graph,
// logged as one frame, synced, recorded in the catalog, and only then applied in memory, so the
// in-memory graph is always the replay of a prefix of the log.
//
// Thread-safe: one repository is shared (std::shared_ptr) by every component; any method may be
// called from any thread. Lock order, for every operation that takes more than one lock:
// write_mu_, then wal_mu_ (released before anything else is taken), then catalog_mu_ (released),
// then index_build_mu_ (only to start a compaction of the vector index), then nodes_mu_, store_mu_, idempotency_mu_, edge_properties_mu_ (released), then
// index_writer_mu_ alone. A background write of the vector index file takes store_mu_ shared; the
// background build or compaction of the vector index takes nodes_mu_ shared, then store_mu_. Reads take one read lock on one
// part, return copies, and hold no lock once they return; a reader of two parts may see them on
// the two sides of a commit. Session operations lock only inside the session store. A commit's
// side worker takes catalog_mu_ alone while the committing thread holds wal_mu_, so no thread
// ever holds both.
//
// One data directory, one process: open holds an exclusive lock on a lock file in the data
// directory until the repository is destroyed, and a second open of the same directory, from
// this or another process, fails with DirectoryInUse.
struct IndexFileWriter;
struct IndexBuild;

class Repository {
 public:
  using ScoredId = index::hnsw::ScoredId;

  // Opens the data directory and rebuilds the graph, in this order:
  // 1. Creates the data directory and takes its lock. Errors: DirectoryInUse naming the directory
  //    when another holder has it; Wal wrapping Io when the directory or lock file cannot be made.
  // 2. Lists the snapshot directory for the newest snapshot file, of lsn S by its name (0 without
  //    one), before the log is touched. Error: Snapshot wrapping Io when the directory cannot be
  //    listed. Then opens the log, scanning it and cutting what a crash leaves at its end
  //    (wal::Wal::open_with_cipher), with max_first_lsn S + 1: the log may begin after frame 1
  //    when the snapshot file stands for the frames before it, and a first frame above S + 1
  //    (frames that no snapshot file holds are missing) is damage at offset 0, logged as "log
  //    begins after frames that no snapshot file holds" with the lsn of the snapshot file that
  //    would hold them; so is a first frame whose lsn the whole frame after it does not follow while
  //    it would follow another lsn up to S + 1 (wal::read_frames). Neither is ever cut.
  //    Error: Wal (Io, CrcMismatch for a damaged frame unless truncate_on_corruption, Encryption).
  // 3. Starts from that snapshot file (replay::load_snapshot_file; an empty graph at 0 without
  //    one). Errors: Snapshot wrapping Io when the file cannot be read; Deserialization when it does
  //    not decode or records another lsn than its name (an older file is never tried instead).
  // 4. Replays the log: frames up to S are skipped undecoded, later ones applied in file order; the
  //    last intact frame is L. Error: Wal (CorruptEntry for a frame after S that does not decode).
  // 5. Error: SnapshotNotFound with the id of S when L < S (the log ends before the snapshot).
  // 6. Loads the catalog beside the log and its journal (absent: empty; damage in the journal is
  //    logged and skipped, see SnapshotCatalog::load). Error: Snapshot (Io; Deserialization when
  //    the catalog file fails its checks, or names a frame that the replay reached without finding
  //    it: a catalog of another log). Then drops the entries past L, marking the last entry kept
  //    unplaced_after (SnapshotCatalog::drop_entries_after), marks the last entry unplaced_after
  //    when it is below L (the entries up to L were lost), binds the catalog to the log's first
  //    and last frames and records L with the current time when it is new, writing what changed.
  //    A failed write is logged, not returned, naming the file left unwritten (the catalog file or
  //    its journal) and the cause: the entries and marks wait in memory for the next catalog write
  //    that succeeds. When the files named positions past L (entries dropped, or a catalog file
  //    bound to a frame past L), commits wait for that write (commit, step 4), so that no frame
  //    takes such a position while the files still name it.
  // The vector index is the index file's when that fits the log (its stamp names a replayed frame
  // at or after S; the frames after it are applied to it, and it then holds exactly the replayed
  // nodes' embeddings). Otherwise the open does not wait for an index: a thread of its own builds
  // one from the replayed nodes, and until it takes over, vector search compares the query with
  // every embedding the index will hold (those of the length the first one fixed; an exact answer,
  // ranked by score and then id).
  // Commits go on during the build; the vectors they change are brought into the built index
  // before it takes over. The index file is then written in the background. Either way the index
  // holds the same vectors. A repository destroyed before the build takes over stops it: the
  // build checks for the stop only while it adds vectors, and then ends within about one add per
  // thread without taking over and writes no index file (one already there stays as it was), so
  // the next open builds again. That is so while the open's vectors are added, and after them
  // while any vector of a node that a commit put or deleted during the build is left to add; when
  // none is (no commit during the build left a vector to bring in), the build takes over and its
  // index file is written before the destructor returns. An index that is due for compaction
  // (index_compactions), a loaded one or the build's once it takes over, is compacted in the
  // background as after a commit.
  // Sessions start empty. Any failure drops everything built so far and releases the lock.
  // Under OpenWrites::Deferred the open stops short of every write above but the log's cut: the
  // catalog's entries are recorded, the temporary index file that a crash left is removed and the
  // index's build (or its file's write and a compaction) starts only in begin_writing, which must
  // be called before the repository is used; destroyed before that, it writes nothing. A frame
  // that does not decode (step 4) fails the open after the log's scan, which may already have cut
  // a torn tail after it.
  [[nodiscard]] static std::expected<std::unique_ptr<Repository>, RepositoryError> open(RepositoryOptions options);

  // After an open under OpenWrites::Deferred: does what the open deferred (see open), before the
  // repository is shared. A catalog write that fails is logged as at an open. Does nothing after
  // an open under OpenWrites::AtOpen or a call before.
  void begin_writing();

  Repository(const Repository&) = delete;
  Repository& operator=(const Repository&) = delete;
  // Writes nothing when begin_writing was deferred and never called. Otherwise:
  // stops a build of the vector index that has yet to take over (see open) and waits for it,
  // flushes the log (writes and syncs what its policy left buffered; a failure is logged), folds
  // the catalog's journal into the catalog file (SnapshotCatalog::compact; a failure is logged, the
  // journal still holds every entry), waits for a background write of the vector index file and,
  // unless the build was stopped, writes the file when vectors changed since the last one (a
  // failure is logged), drops the log and
  // releases the directory lock.
  ~Repository();

  // --- Writes ---

  // Applies `mutations` and records `records` atomically. Both empty: success at once, no lock.
  // Under write_mu_ for the whole call:
  // 1. Validates the mutations in order against the graph as the earlier ones of the list leave
  //    it: DeleteNode of an id that does not exist there -> NotFound; PutEdge whose source or
  //    target does not exist there -> InvalidTransaction "edge source {} does not exist" or
  //    "edge target {} does not exist". Nothing is logged or applied then.
  // 2. Drops the records whose key the repository already holds (an existing record is never
  //    replaced); nothing left to log -> success, nothing logged.
  // 3. Encodes one Batch (mutations in order, then the records). Error: Serialization.
  // 4. When the catalog's files may still name the position this frame takes (the record of an
  //    earlier failed commit, or what an open dropped after the log lost its tail:
  //    SnapshotCatalog::names_past_log_end), rewrites the catalog first. Error: Snapshot (the
  //    rewrite's, for example Io naming the cause) with commits_held set, nothing logged or
  //    applied, while that rewrite fails: commits are held, and the same commit goes through once
  //    the rewrite succeeds. Only a file that a later open reads holds them: something other than
  //    a file in the journal's place is left aside, not waited for.
  //    Appends the batch to the log as one frame and syncs as the log's policy says. Error: Wal,
  //    nothing applied; the log cuts the frame off and the next commit goes on (see wal::Wal). Only
  //    when that recovery fails may a frame that reached the disk be applied by the next open's
  //    replay.
  // 5. Records the log's durable lsn in the catalog. A failure here is logged, not returned: the
  //    frame is durable and replayed by every later open, so the commit is acknowledged, applied
  //    (step 6) and its entry kept in memory for the next successful catalog write.
  //    Under SyncPolicy::Always the entry's journal record is written before step 4 (time read
  //    then) and synced on a side thread during it, and joins the catalog only when the frame
  //    is durable; a record whose frame failed is cut off the journal again (when that fails,
  //    see step 4).
  //    So is memory that runs out here (logged without allocating): an entry written ahead has
  //    joined the catalog before anything can throw, and what of it is not on disk waits for the
  //    next catalog write; any other entry may not be recorded, and the catalog's last entry is
  //    then marked unplaced_after (SnapshotCatalog::note_unrecorded_until), so that instants from
  //    it until the next entry recorded cannot be placed (snapshot_id_as_of) rather than being
  //    answered with a position that no longer held.
  // 6. Applies the batch under the four write locks. When memory runs out while it is applied, the
  //    graph holds part of a durable frame and may answer nothing more: the process ends (exit
  //    status 1, without destructors) after an error line "not enough memory to apply a committed
  //    log frame; ..." naming the log and the frame's lsn, and the next open replays the frame.
  //    From step 5 on, a process that ends because a library ran out of memory where it cannot
  //    throw (std::terminate, core::log::say_last_words) ends with that line too.
  // Memory that runs out before the frame is written throws std::bad_alloc, with nothing of the
  // commit in the log or the graph (a journal record written ahead is cut off again).
  // Then the vector index file's write and a compaction may start in the background; whatever
  // they do, or fail to start, is logged and the commit returns its success.
  // Under a sync policy other than Always the change can become visible before it is durable.
  [[nodiscard]] std::expected<void, RepositoryError> commit(std::span<const graph::GraphMutation> mutations,
                                                            std::span<const transaction::IdempotencyRecord> records);

  // Waits until no background write of the vector index file runs.
  void wait_for_index_file() const;
  // Waits until the vector index built after the open (when no index file could be used), or a
  // compaction's, has taken over, and the write of its file is scheduled; at once when no build
  // runs.
  void wait_for_index_build() const;
  // How many compactions of the vector index took over since the open: a rebuild from the held
  // vectors, without the tombstones of removed and replaced ones, started after a commit or an
  // open that left them past their share of the index (HnswIndex::compaction_due). Meanwhile the
  // live index answers and commits go on; their changes are brought into the rebuilt index before
  // it takes over, so that it holds exactly the ids and vectors the live index holds then, and
  // its file is written. It compacts again while the index it left is due (deletes it brought
  // in); a rebuild never makes its own index due, so compactions end once commits stop deleting
  // and replacing vectors. A close stops it; the live index and its file stay. A compaction that
  // fails (out of memory) is logged and ends as a stopped one does, and a later commit can start
  // another.
  std::uint64_t index_compactions() const noexcept { return index_compactions_.load(); }
  // Whether a build after the open has yet to take over, so that vector search compares the query
  // with every vector. May change to false at any moment, never back.
  bool index_building() const noexcept { return index_building_.load(); }

  // Syncs the log, records its durable lsn in the catalog (no new entry when it has not moved) and
  // writes any entry an earlier commit could not. Success means that every frame appended so far
  // is durable. A catalog write that fails is logged, not returned: the entries stay in memory and
  // the next catalog write that succeeds (a commit's, a flush's, or the fold at destruction)
  // writes them. Error: Wal (the sync failed; catalog unchanged). Memory that runs out in the
  // catalog step throws std::bad_alloc with the log synced; when the durable lsn's entry did not
  // join the catalog, the instants from its last entry on are then not placed.
  [[nodiscard]] std::expected<void, RepositoryError> flush();

  // --- Snapshot ids ---

  // Records `lsn` with the current time unless the catalog's last entry is at or above it; returns
  // whether an entry was added. Error: Snapshot (the entry stays in memory and is written by the
  // next successful record).
  [[nodiscard]] std::expected<bool, RepositoryError> create_snapshot(std::uint64_t lsn);

  // "wal-lsn-" and the log's durable lsn: always a position that is on disk. Never fails.
  std::string current_snapshot_id() const;

  // The lsn of the last commit the live graph holds. Every commit's apply moves it forward under
  // the graph's locks, so reads of the live graph taken between two equal answers all saw exactly
  // the commits up to it. Never fails.
  std::uint64_t applied_lsn() const;

  // The id of the last catalog entry recorded at or before `t` (milliseconds since the Unix
  // epoch). Error: SnapshotNotFound "as-of-{t}" when there is none, or when entries recorded after
  // that one were lost (SnapshotCatalogEntry::unplaced_after): the answer is never an older
  // position than the one current at `t`.
  [[nodiscard]] std::expected<std::string, RepositoryError> snapshot_id_as_of(std::int64_t t) const;

  // --- Read views ---

  // A private copy of the graph as it stood at `snapshot_id` ("wal-lsn-" and an lsn, with an
  // optional "+" and leading zeros; kept in the view exactly as given): the newest snapshot file at
  // or below the lsn, then the log frames after that file's lsn up to and including the
  // lsn, applied as recovery applies them. So the view holds exactly the commits whose frames are
  // at or below the lsn, whatever was committed since; a time-travel instant becomes an id through
  // snapshot_id_as_of first. The view builds no vector index: it searches the live index while
  // that still holds the view's vectors, and otherwise compares every vector exactly (GraphView).
  // Building a view is a read: the log is read from its durable part only, through a read-only
  // handle of its own, so the open log, its counters and its file are untouched and commits go on
  // meanwhile; no lock is held while it is replayed. When the lsn is the log's durable lsn and the
  // live graph holds exactly the commits up to it, the view is instead a copy of the live nodes,
  // adjacency and edge properties, taken under read locks of those parts (a commit's apply waits
  // for the copy); it is the same graph the replay gives.
  // The log is read as the open read it: its first frame may carry an lsn up to one above the
  // newest snapshot file the open found.
  // Errors: InvalidSnapshotId with the id when it is not a snapshot id; SnapshotNotFound with the
  // id when its lsn is above the log's durable lsn, or the log file ends before it, or the log
  // begins more than one frame after the snapshot file the view starts from (the frames between
  // them are missing, as when that file was removed since the open); Snapshot
  // wrapping Io when the snapshot directory cannot be listed or the newest file at or below the
  // lsn cannot be read; Deserialization when that file is not a valid snapshot of the lsn in its
  // name; Wal when the log cannot be read (Io,
  // CrcMismatch, Encryption) or a frame to apply does not decode (CorruptEntry).
  [[nodiscard]] std::expected<GraphView, RepositoryError> view_at_snapshot(std::string_view snapshot_id) const;

  // --- Point reads ---

  // The node ids first recorded under `key`, or nullopt.
  std::optional<std::vector<std::uint64_t>> lookup_idempotency(std::string_view key) const;
  // A copy of the node. Error: NotFound.
  [[nodiscard]] std::expected<core::model::Node, RepositoryError> get_node(std::uint64_t id) const;
  // Copies of the nodes with the given ids, ascending by id (stable): missing ids are skipped, a
  // repeated id gives repeated copies.
  std::vector<core::model::Node> get_nodes(std::span<const std::uint64_t> ids) const;

  // --- Live-graph reads (the query engine's, when it does not read a pinned view) ---

  // Every node id, ascending. node_ids is the same read.
  std::vector<std::uint64_t> sorted_node_ids() const;
  std::vector<std::uint64_t> node_ids() const { return sorted_node_ids(); }
  // The length of the first non-empty embedding met in the node map (map order), or nullopt when
  // no node has one. Session nodes are not considered.
  std::optional<std::size_t> embedding_dimension() const;
  // Whether some node has a non-empty embedding: embedding_dimension().has_value().
  bool has_embeddings() const;
  // The vector index's k best hits for `query`; with a session, merged with its nodes after the
  // lock is released (graph::merge_session_hits). `session` is borrowed for the call.
  // vector_search is the same read.
  std::vector<ScoredId> search_with_session(std::span<const float> query, std::size_t k,
                                            const session::Session* session) const;
  std::vector<ScoredId> vector_search(std::span<const float> query, std::size_t k,
                                      const session::Session* session) const {
    return search_with_session(query, k, session);
  }
  // The k best hits among the nodes of `scope` (GraphStore::scoped_search), under one read lock;
  // while the index built after the open has yet to take over, an exact comparison of the scope's
  // own vectors, found without visiting the nodes outside it (those of other tenants, or expired).
  std::vector<ScoredId> scoped_search(std::span<const float> query, std::size_t k,
                                      const graph::SearchScope& scope) const;
  // The node's adjacency entries in stored order; with a session, merged with its edges after the
  // lock is released and sorted by target, then relation (graph::merge_session_edges).
  std::vector<graph::AdjacentEdge> neighbors(std::uint64_t id, const session::Session* session) const;
  // The given keys that have properties, with copies of them.
  graph::EdgePropertyMap edge_properties_of(std::span<const graph::EdgeKey> keys) const;

  // --- Session graphs (never logged) ---

  // Puts `node` into the session (a missing or expired one is created), replacing a node with the
  // same id; no owner check, an owner already set stays.
  void session_put_node(std::string_view session_id, core::model::Node node);
  // As session_put_node, by `owner`: a session without an owner becomes `owner`'s. Error:
  // SessionAccessDenied with the session id when another principal owns it (nothing changes).
  [[nodiscard]] std::expected<void, RepositoryError> session_put_node_as(std::string_view session_id,
                                                                         const session::SessionOwner& owner,
                                                                         core::model::Node node);
  // A copy of the live session, or nullopt when it is absent or expired. With `owner`: error
  // SessionAccessDenied when the session has no owner or another one. Without: no check.
  [[nodiscard]] std::expected<std::optional<session::Session>, RepositoryError> read_session(
      std::string_view session_id, const session::SessionOwner* owner) const;
  // The live session's expiry, or nullopt; the same owner rule as read_session.
  [[nodiscard]] std::expected<std::optional<session::SessionTime>, RepositoryError> session_expiry(
      std::string_view session_id, const session::SessionOwner* owner) const;
  // The session store itself, for its purge of expired sessions.
  session::SessionStore& sessions() noexcept { return sessions_; }

  // --- Plain values ---

  const IndexMemoryOptions& index_memory() const noexcept { return index_memory_; }
  const IndexMemorySettings& memory() const noexcept { return memory_; }
  const std::optional<std::filesystem::path>& snapshot_dir() const noexcept { return snapshot_dir_; }

 private:
  Repository(RepositoryOptions options, DirectoryLock lock, wal::Wal wal, graph::GraphState state,
             snapshot::SnapshotCatalog catalog);

  // Notes that `frame`, putting or deleting `node_changes` nodes, is applied. Under store_mu_ held
  // exclusively.
  void note_applied_locked(const wal::FrameStamp& frame, std::uint64_t node_changes);
  // Starts a background write of the vector index file when enough changed and none runs. Without
  // the memory to start it, logs that and leaves the changes counted for a later call. Never throws.
  void schedule_index_file();
  // Writes the vector index file of the applied position now, when anything changed since the
  // last one and no build runs; takes store_mu_ shared while the index is read.
  void write_index_file_now();

  // Starts the background build of the vector index whose changes the open deferred; before the
  // repository is shared. Without vectors to add it only ends the deferring.
  void start_index_build();
  // The build's task: adds the open's vectors to a new index, brings in the vectors that commits
  // changed meanwhile (in rounds without store_mu_ while many wait; the last, small one under it),
  // lets it take over and schedules the index file's write. Once the build is asked to stop, its
  // adds end early and it ends without taking over.
  void run_index_build();
  // Asks a build that has yet to take over to stop, and waits for its task; at once when none runs.
  void stop_index_build();
  // Under store_mu_: whether the live vector index is due for a compaction
  // (HnswIndex::compaction_due).
  bool compaction_due_locked() const;
  // Starts a compaction when the live vector index is due for one and none runs: after an open
  // whose index came from its file. Takes store_mu_ shared for the check. Never throws.
  void compact_if_due();
  // Starts a compaction of the live vector index when it is due and no build runs (see
  // index_compactions). Its task compacts again for as long as the index it leaves is due. A
  // failure to start one is logged and leaves the live index as it is. Never throws.
  void start_compaction();
  // The task of a background build: the build (run_index_build), then compactions for as long as
  // prepare_compaction finds one due. A build that throws (out of memory) is logged and ends as
  // end_failed_build says.
  void run_index_builds();
  // After a failed build: commits note nothing more for it, and the live index goes on answering
  // (by exact comparison while the open's build was yet to take over); a later commit can start a
  // compaction. Takes nodes_mu_ shared and store_mu_.
  void end_failed_build();
  // Under index_build_mu_ or on the build's task: when the live index is due for compaction, no
  // build after the open is yet to take over and the build is not stopped, fills index_build_
  // (marked as a compaction) with the held vectors and sets index_compacting_, under nodes_mu_
  // shared and store_mu_; otherwise clears index_compacting_ and returns false.
  bool prepare_compaction();
  // Under store_mu_ held exclusively, as a commit applies `mutations`: while a build or a
  // compaction runs, notes the ids of the nodes they put or delete for it.
  void note_build_changes_locked(std::span<const graph::GraphMutation> mutations);
  // While a build runs: the k best nodes of `scope` for `query`, compared with every such node's
  // embedding of the length the live index records (see open); once it has taken over, the
  // index's answer. Takes nodes_mu_ and store_mu_ shared.
  std::vector<ScoredId> exact_search(std::span<const float> query, std::size_t k,
                                     const graph::SearchScope& scope = {}) const;

  // Validation of commit step 1 under a read lock on nodes_mu_.
  [[nodiscard]] std::expected<void, RepositoryError> validate(std::span<const graph::GraphMutation> mutations) const;

  // A view of the live graph at `target` (view_at_snapshot's id `snapshot_id`), sharing the live
  // vector index, or nullopt when the applied frame is not `target`; then the view is replayed.
  std::optional<GraphView> view_of_live_graph(std::uint64_t target, std::string_view snapshot_id) const;

  // Immutable after construction. Read views at earlier positions are built from these and the
  // durable part of the log file, never from the live graph.
  DirectoryLock lock_;
  std::filesystem::path wal_path_;
  wal::WalOptions wal_options_;
  std::function<std::uint64_t()> clock_ms_;
  std::shared_ptr<const wal::AtRestCipher> cipher_;
  IndexMemoryOptions index_memory_;
  IndexMemorySettings memory_;
  std::optional<std::filesystem::path> snapshot_dir_;

  // Held for the whole of a commit or a flush; guards no data.
  std::mutex write_mu_;
  // Syncs the catalog's journal beside the log's sync in a commit; made by the first commit that
  // needs it. Guarded by write_mu_.
  std::unique_ptr<SideWorker> side_worker_;
  mutable std::mutex wal_mu_;
  wal::Wal wal_;  // Guarded by wal_mu_ (durable_lsn() may be read without it).
  mutable std::mutex catalog_mu_;
  snapshot::SnapshotCatalog catalog_;  // Guarded by catalog_mu_.
  mutable std::shared_mutex nodes_mu_;
  graph::NodeMap nodes_;  // Guarded by nodes_mu_.
  mutable std::shared_mutex store_mu_;
  graph::GraphStore store_;  // Guarded by store_mu_.
  mutable std::shared_mutex idempotency_mu_;
  graph::IdempotencyMap idempotency_;  // Guarded by idempotency_mu_.
  mutable std::shared_mutex edge_properties_mu_;
  graph::EdgePropertyMap edge_properties_;  // Guarded by edge_properties_mu_.
  // Locks internally.
  mutable session::SessionStore sessions_;

  // Whether the writes of the open have begun (begin_writing); set before the repository is shared.
  bool writing_ = false;
  // Set by the open for begin_writing: whether the index came from its file.
  bool index_from_file_ = false;

  // The vector index file. Immutable after construction: its path (absent: none is kept) and the
  // change count that triggers a write.
  std::optional<std::filesystem::path> index_file_;
  std::uint64_t index_file_changes_ = 0;
  // Guarded by store_mu_: the last frame applied.
  wal::FrameStamp applied_frame_;
  // Node puts and deletes applied since the file was last written; added to under store_mu_ held
  // exclusively, and reduced by the writer, under store_mu_ shared, by what it wrote.
  std::atomic<std::uint64_t> changes_since_index_file_{0};
  // Taken after write_mu_ and never with another lock; the writer task takes store_mu_ shared.
  mutable std::mutex index_writer_mu_;
  // The background write's task, if one was started. Guarded by index_writer_mu_.
  std::unique_ptr<IndexFileWriter> index_writer_;
  // The background build of the vector index, the open's or the last compaction's: set before the
  // repository is shared, or by a compaction under index_build_mu_ once the task before has ended;
  // destroyed with the repository (see IndexBuild for what guards its parts).
  std::unique_ptr<IndexBuild> index_build_;
  // Whether the open's build has yet to take over; changed only under nodes_mu_ and store_mu_, so
  // either lock gives a stable answer, and read without them by searches.
  std::atomic<bool> index_building_{false};
  // Whether a compaction has yet to take over; changed only under nodes_mu_ and store_mu_.
  std::atomic<bool> index_compacting_{false};
  std::atomic<std::uint64_t> index_compactions_{0};
  // Immutable after construction: RepositoryOptions::compaction_hook and apply_hook.
  std::function<void(CompactionStep)> compaction_hook_;
  std::function<void()> apply_hook_;
  // Taken alone to join the build's task, and before nodes_mu_ and store_mu_ to start a compaction.
  mutable std::mutex index_build_mu_;
};

}  // namespace storage::repo
