/*
 * Produces vector-search candidates for a query and loads node records by id, with a
 * working-memory session laid over the graph or a pinned view. NodeRecords::load fetches each id
 * at most once through the engine and keeps the first record per id, so find and in_tenant answer
 * from that cache. vector_candidates hashes the query into an embedding of the known dimension and
 * asks for top_k hits, doubled in Global mode. A tenant or retention scope sends the search
 * through scoped_search and then merges the session nodes that pass the same filters. all_node_ids
 * returns graph ids with session ids added.
 */
#include <algorithm>
#include <limits>
#include <utility>

#include "core/hashing/embedding.h"
#include "engine/execution/node_records.h"
#include "query/engine/answer_synthesis.h"
#include "query/engine/lexical_features.h"
#include "query/engine/node_filters.h"
#include "query/engine/query_engine.h"
#include "storage/graph/session_merge.h"

namespace query::engine {
namespace {

using storage::index::hnsw::ScoredId;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Returns kU64Max instead of wrapping when a*b would overflow; for example a=2 with b above
// kU64Max/2 trips the check, and a==0 skips the division entirely.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
  return (a != 0 && b > kU64Max / a) ? kU64Max : a * b;
}

}  // namespace

namespace execution {

// try_emplace puts an empty slot in place for each new id, so repeated ids and ids loaded earlier
// are not fetched again; an id the engine does not return keeps its empty slot.
void NodeRecords::load(std::span<const std::uint64_t> ids) {
  std::vector<std::uint64_t> wanted;
  for (const std::uint64_t id : ids) {
    if (records_.try_emplace(id).second) wanted.push_back(id);
  }
  if (wanted.empty()) return;
  for (core::model::Node& node : engine_.fetch_nodes(wanted, view_, session_)) {
    auto& slot = records_[node.id];
    // Only an empty slot is filled, so if the fetch yields the same id twice the first record
    // stays.
    if (!slot) slot = std::move(node);
  }
}

const core::model::Node* NodeRecords::find(std::uint64_t id) const {
  const auto it = records_.find(id);
  // Yields nullptr both for ids never loaded and for ids that were loaded but not found.
  return it != records_.end() && it->second ? &*it->second : nullptr;
}

bool NodeRecords::in_tenant(std::uint64_t id, std::string_view tenant) const {
  const core::model::Node* node = find(id);
  return node != nullptr && node_in_tenant(*node, tenant);
}

}  // namespace execution

std::vector<ScoredId> QueryEngine::vector_candidates(const language::QueryRequest& request,
                                                     const planning::QueryPlan& plan, std::string_view model_id,
                                                     const std::optional<std::string>& tenant,
                                                     std::optional<std::uint64_t> now,
                                                     const storage::repo::GraphView* view,
                                                     const storage::session::Session* session) const {
  // The dimension comes from the pinned view or else the repository; the session is consulted only
  // when the graph reports none, and with no dimension anywhere there are no candidates.
  std::optional<std::size_t> dimension =
      view != nullptr ? view->embedding_dimension() : repository_->embedding_dimension();
  if (!dimension && session != nullptr) dimension = session->embedding_dimension();
  if (!dimension) return {};

  const std::vector<float> query_vector = core::hashing::hash_embedding(request.query, model_id, *dimension);
  // For example top_k 10 in Global mode asks for 20, and a top_k of 0 is raised to 1.
  std::uint64_t k = plan.top_k;
  if (plan.search_mode == language::SearchMode::Global) k = saturating_mul(k, 2);
  k = std::max<std::uint64_t>(k, 1);

  // Clamps the count where size_t is narrower than 64 bits.
  const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(k, std::numeric_limits<std::size_t>::max()));
  // Without tenant or retention filtering, the view or repository search takes the session
  // directly.
  if (!tenant && !now) {
    return view != nullptr ? view->search_with_session(query_vector, wanted, session)
                           : repository_->vector_search(query_vector, wanted, session);
  }

  // A live or tenant-scoped query's candidates are the best k among the nodes its node filters for
  // tenant and retention keep: the graph's best among the nodes it holds for that scope, merged with
  // the session's nodes that pass the same filters. A session node replaces the graph's node of its
  // id (a record is read from the session first), so a graph hit whose session record fails the
  // filters is dropped, and enough are asked for to fill k without such hits.
  const storage::graph::SearchScope scope{.tenant = tenant ? std::optional<std::string_view>(*tenant) : std::nullopt,
                                          .live_at = now};
  // One extra hit is asked for per session node, since each one can knock out a graph hit; for
  // example wanted 5 with 3 session nodes asks for 8. If the sum would overflow size_t, only
  // wanted is asked for.
  const std::size_t session_nodes = session != nullptr ? session->nodes.size() : 0;
  const std::size_t asked =
      wanted > std::numeric_limits<std::size_t>::max() - session_nodes ? wanted : wanted + session_nodes;
  std::vector<ScoredId> hits = view != nullptr ? view->scoped_search(query_vector, asked, scope)
                                               : repository_->scoped_search(query_vector, asked, scope);
  // With no session nodes, asked equals wanted, and the resize only caps the result at wanted.
  if (session_nodes == 0) {
    if (hits.size() > wanted) hits.resize(wanted);
    return hits;
  }
  storage::session::Session kept;
  // An empty entity-type set and an empty time range leave only the tenant and retention checks,
  // matching the scope given to the graph search.
  for (const auto& [id, node] : session->nodes) {
    if (passes_node_filters(node, {}, {}, now, tenant)) kept.nodes.emplace(id, node);
  }
  // Drops graph hits whose id the session redefines with a record that fails the filters; session
  // ids that pass remain in both hits and kept.
  std::erase_if(hits, [session, &kept](const ScoredId& hit) {
    return session->nodes.contains(hit.first) && !kept.nodes.contains(hit.first);
  });
  // The filtered session nodes are scored against the same query vector and combined with the
  // graph hits, with wanted as the limit.
  return storage::graph::merge_session_hits(hits, kept, query_vector, wanted);
}

std::vector<std::uint64_t> QueryEngine::all_node_ids(const storage::repo::GraphView* view,
                                                     const storage::session::Session* session) const {
  // Session ids are appended, then sort and unique remove ids that appear in both sources; with no
  // session nodes, the list is returned as its source gave it.
  std::vector<std::uint64_t> ids = view != nullptr ? view->sorted_node_ids() : repository_->node_ids();
  if (session != nullptr && !session->nodes.empty()) {
    for (const auto& [id, node] : session->nodes) ids.push_back(id);
    std::ranges::sort(ids);
    const auto tail = std::ranges::unique(ids);
    ids.erase(tail.begin(), tail.end());
  }
  return ids;
}

}  // namespace query::engine
