#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "query/engine/planning/snapshot_context.h"
#include "query/engine/node_filters.h"
#include "storage/community/community_summary.h"
#include "storage/repo/graph_view.h"

namespace query::engine::execution {

// Copies of the summaries valid at the context's position, in order: one with an lsn range
// (from, to) when from <= lsn <= to; one without a range only for a live (not pinned) query.
std::vector<storage::community::CommunitySummary> summaries_valid_at(
    const std::vector<storage::community::CommunitySummary>& summaries, const planning::SnapshotContext& context);

// Whether some node of `view` has a property named exactly "retention_until_unix", whatever its
// value; false without a view. Under `tenant` only that tenant's own nodes (node_in_tenant) are
// looked at, so no other tenant's data decides the answer. Reads every node of the view.
bool view_has_retention_key(const storage::repo::GraphView* view, const std::optional<std::string>& tenant);

// "[Community L{level}-C{id}] {text}".
std::string format_community_line(const storage::community::CommunitySummary& summary);

// The global answer from the first min(limit, ranked) summaries: "Global synthesis from {n}
// community summaries: " and their lines joined by " | "; with none, "No community-level
// evidence found for query: {query}".
std::string synthesize_global_answer(
    std::string_view query, const std::vector<std::pair<const storage::community::CommunitySummary*, float>>& ranked,
    std::size_t limit);

}  // namespace query::engine::execution
