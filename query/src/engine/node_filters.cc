/*
 * Decides whether a node, edge or summary belongs in a query's results, and turns request fields
 * into the range and instant those checks take. exclusion_reason checks tenant, retention, entity
 * type and time range in that order and returns the first reason that fails. passes_node_filters
 * and summary_is_relevant build on it. parse_time_range and retention_now prepare its range and
 * now arguments, and earliest_retention gives the soonest retention limit among a set of nodes.
 */
#include "query/engine/node_filters.h"

#include "storage/graph/graph_store.h"
#include "storage/graph/retention_limit.h"
#include "query/language/dates.h"

namespace query::engine {

namespace {

// The pointer refers into the node's own map and is valid only while that node lives.
const std::string* property(const core::model::Node& node, std::string_view key) {
  const auto it = node.properties.find(key);
  return it == node.properties.end() ? nullptr : &it->second;
}

}  // namespace

// No time range yields an empty ParsedTimeRange, which exclusion_reason treats as no filter; an
// unparsable from or to fails the whole query. The bounds are kept as given, and from is not
// checked against to.
std::expected<ParsedTimeRange, QueryError> parse_time_range(const language::QueryRequest& request) {
  if (!request.filters.time_range) return ParsedTimeRange();
  const auto from = language::parse_date(request.filters.time_range->from);
  const auto to = language::parse_date(request.filters.time_range->to);
  if (!from || !to) {
    return std::unexpected(
        QueryError::invalid_query(language::message(language::QueryValidationError::InvalidTimeRangeDate)));
  }
  return ParsedTimeRange(std::pair(*from, *to));
}

std::uint64_t system_unix_seconds() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before the epoch reads as 0 rather than wrapping.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::optional<std::uint64_t> retention_now(const language::QueryRequest& request, std::uint64_t unix_seconds) {
  // Snapshot and time-travel queries read past positions, so they get no retention instant and
  // expired nodes are not filtered out.
  if (request.snapshot_id || request.time_travel) return std::nullopt;
  return unix_seconds;
}

// An empty set allows every value.
bool filter_allows(std::string_view value, const TextSet& set) {
  return set.empty() || set.contains(std::string(value));
}

// Union of the filter's relation types and the traversal's relation types; when both are empty,
// every relation passes.
TextSet allowed_relation_set(const language::QueryRequest& request) {
  TextSet set(request.filters.relation_type.begin(), request.filters.relation_type.end());
  set.insert(request.traversal.relation_types.begin(), request.traversal.relation_types.end());
  return set;
}

bool node_in_tenant(const core::model::Node& node, std::string_view tenant) {
  const std::string* value = property(node, storage::graph::kTenantProperty);
  // A node without the tenant property belongs to no tenant.
  return value != nullptr && *value == tenant;
}

std::optional<std::string_view> exclusion_reason(const core::model::Node& node, const TextSet& entity_types,
                                                 const ParsedTimeRange& range, std::optional<std::uint64_t> now,
                                                 const std::optional<std::string>& tenant) {
  // The first failing check names the reason; for example a node of another tenant that has also
  // expired reports kTenantFiltered.
  if (tenant && !node_in_tenant(node, *tenant)) return kTenantFiltered;
  if (now && storage::graph::expired_at(storage::graph::retention_limit(node), *now)) return kRetentionExpired;
  if (!entity_types.empty()) {
    const std::string* value = property(node, "entity_type");
    if (value == nullptr || !entity_types.contains(*value)) return kEntityTypeFiltered;
  }
  if (range) {
    const std::string* value = property(node, "timestamp");
    const auto date = value ? language::parse_date(*value) : std::nullopt;
    // Both bounds are inclusive; once a range is set, a node with a missing or unparsable
    // timestamp is excluded.
    if (!date || *date < range->first || *date > range->second) return kTimeRangeFiltered;
  }
  return std::nullopt;
}

bool passes_node_filters(const core::model::Node& node, const TextSet& entity_types, const ParsedTimeRange& range,
                         std::optional<std::uint64_t> now, const std::optional<std::string>& tenant) {
  return !exclusion_reason(node, entity_types, range, now, tenant);
}

std::optional<std::uint64_t> earliest_retention(std::span<const core::model::Node> nodes) {
  std::optional<std::uint64_t> earliest;
  for (const core::model::Node& node : nodes) {
    const auto until = storage::graph::retention_limit(node);
    // Nodes without a retention limit are skipped, so the result is empty when no node has one.
    if (until && (!earliest || *until < *earliest)) earliest = until;
  }
  return earliest;
}

bool edge_is_admissible(const language::EvidenceEdge& edge, const std::unordered_set<std::uint64_t>& kept,
                        const TextSet& relations) {
  return kept.contains(edge.source) && kept.contains(edge.target) && filter_allows(edge.relation, relations);
}

bool summary_is_relevant(const RankedSummary& ranked, const std::unordered_map<std::uint64_t, core::model::Node>& nodes,
                         const TextSet& entity_types, const ParsedTimeRange& range, std::optional<std::uint64_t> now,
                         const std::optional<std::string>& tenant) {
  // Written as a negated comparison so that a NaN score is rejected too; a summary counts when any
  // of its top nodes is present in nodes and passes, and ids absent from nodes are skipped.
  if (!(ranked.second > 0.0f) || ranked.first == nullptr) return false;
  for (const std::uint64_t id : ranked.first->top_nodes) {
    const auto it = nodes.find(id);
    if (it != nodes.end() && passes_node_filters(it->second, entity_types, range, now, tenant)) return true;
  }
  return false;
}

}  // namespace query::engine
