#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/model/graph_records.h"
#include "query/engine/query_error.h"
#include "query/language/query_request.h"
#include "query/language/query_response.h"
#include "storage/community/community_summary.h"

// Which nodes, edges and community summaries may appear as evidence, and why a node may not. Pure
// functions of node records and request fields; none touches the graph store.
namespace query::engine {

// A set of texts compared byte for byte; empty means "no filter" where a filter is meant.
using TextSet = std::unordered_set<std::string>;

// Both ends inclusive; absent when the request has no time range.
using ParsedTimeRange = std::optional<std::pair<std::chrono::sys_days, std::chrono::sys_days>>;

// The exclusion reasons of the node filters, as the explain plan writes them.
inline constexpr std::string_view kTenantFiltered = "tenant_filtered";
inline constexpr std::string_view kRetentionExpired = "retention_expired";
inline constexpr std::string_view kEntityTypeFiltered = "entity_type_filtered";
inline constexpr std::string_view kTimeRangeFiltered = "time_range_filtered";

// The request's time range as dates (language::parse_date), or none without one. Does not compare
// the ends. Error: InvalidQuery "filters.time_range.from/to must be YYYY-MM-DD" when either end is
// not a date.
[[nodiscard]] std::expected<ParsedTimeRange, QueryError> parse_time_range(const language::QueryRequest& request);

// Reads the wall clock in whole seconds since the Unix epoch, 0 before the epoch. Called from any
// thread; tests pass one they can set.
using WallClock = std::function<std::uint64_t()>;

// The system clock as a WallClock.
[[nodiscard]] std::uint64_t system_unix_seconds();

// The clock retention is measured against, for a query that read the wall clock once, at
// `unix_seconds`: none when the request reads a snapshot_id or a time_travel position (nothing
// expires in the past), else `unix_seconds`. Every retention decision of one query uses this one
// value, so a node is either live or expired for the whole query.
[[nodiscard]] std::optional<std::uint64_t> retention_now(const language::QueryRequest& request,
                                                         std::uint64_t unix_seconds);

// True when `set` is empty or holds `value`.
[[nodiscard]] bool filter_allows(std::string_view value, const TextSet& set);

// The request's filters.relation_type and traversal.relation_types together.
[[nodiscard]] TextSet allowed_relation_set(const language::QueryRequest& request);

// True when the node's "tenant" property equals `tenant` byte for byte; a node without one is in
// no tenant.
[[nodiscard]] bool node_in_tenant(const core::model::Node& node, std::string_view tenant);

// The first filter the node fails, or none:
// 1. a tenant is given and the node is not in it: kTenantFiltered;
// 2. a clock is given and the node has expired at it (storage::graph::expired_at of its
//    retention_limit: "retention_until_unix" read as an unsigned decimal at or below the clock):
//    kRetentionExpired (a value that does not read is no limit);
// 3. `entity_types` is not empty and the node's "entity_type" is absent or not in it:
//    kEntityTypeFiltered;
// 4. a range is given and the node's "timestamp" is absent, not a date, or outside it:
//    kTimeRangeFiltered.
[[nodiscard]] std::optional<std::string_view> exclusion_reason(const core::model::Node& node,
                                                               const TextSet& entity_types,
                                                               const ParsedTimeRange& range,
                                                               std::optional<std::uint64_t> now,
                                                               const std::optional<std::string>& tenant);

// True when exclusion_reason gives none.
[[nodiscard]] bool passes_node_filters(const core::model::Node& node, const TextSet& entity_types,
                                       const ParsedTimeRange& range, std::optional<std::uint64_t> now,
                                       const std::optional<std::string>& tenant);

// The earliest "retention_until_unix" among `nodes`, read as exclusion_reason reads it
// (storage::graph::retention_limit: values that do not read are no limit), or none when no node
// has a limit. A cached answer citing these nodes may be served until then.
[[nodiscard]] std::optional<std::uint64_t> earliest_retention(std::span<const core::model::Node> nodes);

// True when both ends are among `kept` and the relation passes `relations`.
[[nodiscard]] bool edge_is_admissible(const language::EvidenceEdge& edge, const std::unordered_set<std::uint64_t>& kept,
                                      const TextSet& relations);

// A community summary with its ranking score; the summary is borrowed from the caller's list.
using RankedSummary = std::pair<const storage::community::CommunitySummary*, float>;

// True when the score is above 0 (NaN is not), and some id of the summary's top_nodes, tried in
// order, names a node of `nodes` that passes the node filters.
[[nodiscard]] bool summary_is_relevant(const RankedSummary& ranked,
                                       const std::unordered_map<std::uint64_t, core::model::Node>& nodes,
                                       const TextSet& entity_types, const ParsedTimeRange& range,
                                       std::optional<std::uint64_t> now, const std::optional<std::string>& tenant);

}  // namespace query::engine
