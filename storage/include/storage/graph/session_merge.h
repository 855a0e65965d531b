#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "storage/graph/adjacency.h"
#include "storage/index/hnsw/vector_index.h"
#include "storage/session/session.h"

// The merge of a node's stored neighbours or of vector-search hits with a session graph, shared by
// the graph store and the repository's live reads (which merge after releasing their lock).
namespace storage::graph {

// `stored` (a node's adjacency entries) merged with the session's edges whose source is `node_id`,
// in the session's list order: one entry per (target, relation), a session edge's weight replacing
// a stored or earlier one; session edge properties are not used. Sorted by target ascending, then
// relation in byte order (query::execution::sort_candidates).
std::vector<AdjacentEdge> merge_session_edges(std::span<const AdjacentEdge> stored,
                                              const session::Session& session, std::uint64_t node_id);

// `hits` (id, score) merged with the session's nodes: each session node whose embedding has a
// cosine similarity with `query` (same non-zero length) sets that score for its id, replacing a hit
// of the same id, whether higher or lower; a later duplicate hit replaces an earlier one. Sorted by
// score descending, ties by id ascending (query::execution::sort_scored_ids; a NaN score ranks
// last), then cut to the first `k` (none for k = 0).
std::vector<index::hnsw::ScoredId> merge_session_hits(std::span<const index::hnsw::ScoredId> hits,
                                                      const session::Session& session,
                                                      std::span<const float> query, std::size_t k);

}  // namespace storage::graph
