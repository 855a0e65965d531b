/*
 * Resolves which graph position a query reads and how it reads it. resolve_snapshot_context takes
 * an explicit snapshot id, else a time-travel instant mapped to a snapshot id, else the current
 * snapshot, and parses each id into an lsn. A pinned position goes through the pin lambda, which
 * may reuse a cached view, read the live graph when it sits exactly at that lsn, or build a view
 * through pin_snapshot; pin_snapshot maps repository errors to query errors. fetch_nodes reads
 * session records first and asks the view or repository for the rest.
 */
#include "query/engine/planning/snapshot_context.h"

#include <fmt/format.h>
#include <utility>

#include "query/engine/answer_synthesis.h"
#include "query/engine/lexical_features.h"
#include "query/engine/node_filters.h"
#include "query/engine/query_engine.h"
#include "query/language/dates.h"
#include "storage/snapshot/snapshot_id.h"

namespace query::engine {
namespace {

using storage::repo::RepositoryErrc;
using storage::repo::RepositoryError;

QueryError bad_snapshot_id(std::string_view id) {
  return QueryError::invalid_query(fmt::format("snapshot_id must be wal-lsn-<lsn>: {}", id));
}

}  // namespace

namespace planning {

std::expected<std::int64_t, QueryError> parse_time_travel(std::string_view text) {
  constexpr std::int64_t kMillisPerDay = 86'400'000;
  // A plain date is tried before RFC3339; for example day 1 gives 1 × 86,400,000 + 86,399,999 =
  // 172,799,999 ms.
  if (const auto day = language::parse_date(text)) {
    // The last millisecond of that day in UTC.
    return static_cast<std::int64_t>(day->time_since_epoch().count()) * kMillisPerDay + (kMillisPerDay - 1);
  }
  if (const auto instant = language::parse_rfc3339(text)) return instant->unix_millis();
  return std::unexpected(QueryError::invalid_query("time_travel must be YYYY-MM-DD or RFC3339 format"));
}

}  // namespace planning

std::expected<planning::SnapshotContext, QueryError> QueryEngine::resolve_snapshot_context(
    const language::QueryRequest& request, planning::PinnedRead read) const {
  planning::SnapshotContext context;
  // A pinned position is read live when asked and the live graph holds exactly it; a view that a
  // query already built is used as it is.
  const auto pin = [&](std::string_view snapshot_id, std::uint64_t lsn) -> std::expected<void, QueryError> {
    // Only LiveWhenCurrent tries the shortcuts; PinnedRead::View always goes through pin_snapshot.
    if (read == planning::PinnedRead::LiveWhenCurrent) {
      if (auto cached = view_cache_->find(snapshot_id)) {
        context.pinned_view = std::move(cached);
        return {};
      }
      const auto durable = storage::snapshot::parse_snapshot_id(repository_->current_snapshot_id());
      // Live reading is allowed only when the lsn is not past the durable current snapshot and the
      // applied lsn equals it exactly; reads_live makes execute recheck applied_lsn afterwards and
      // rerun on a pinned view if it moved.
      if (durable && lsn <= *durable && repository_->applied_lsn() == lsn) {
        context.reads_live = true;
        return {};
      }
    }
    // Otherwise the view is built, or taken from the cache, through pin_snapshot.
    auto view = pin_snapshot(snapshot_id);
    if (!view) return std::unexpected(std::move(view.error()));
    context.pinned_view = std::move(*view);
    return {};
  };
  // snapshot_id takes precedence over time_travel when both are set.
  if (request.snapshot_id) {
    const auto lsn = storage::snapshot::parse_snapshot_id(*request.snapshot_id);
    if (!lsn) return std::unexpected(bad_snapshot_id(*request.snapshot_id));
    if (auto pinned = pin(*request.snapshot_id, *lsn); !pinned) return std::unexpected(std::move(pinned.error()));
    context.snapshot_id = *request.snapshot_id;
    context.lsn = *lsn;
    context.pinned = true;
    return context;
  }
  if (request.time_travel) {
    const auto instant = planning::parse_time_travel(*request.time_travel);
    if (!instant) return std::unexpected(instant.error());
    auto found = repository_->snapshot_id_as_of(*instant);
    // The repository's own not-found error names the instant in milliseconds; the query names the
    // text it was given.
    if (!found) return std::unexpected(QueryError::not_found(fmt::format("time_travel `{}`", *request.time_travel)));
    // The id the repository found is parsed as well, and a malformed one is reported as a bad
    // snapshot id.
    const auto lsn = storage::snapshot::parse_snapshot_id(*found);
    if (!lsn) return std::unexpected(bad_snapshot_id(*found));
    if (auto pinned = pin(*found, *lsn); !pinned) return std::unexpected(std::move(pinned.error()));
    context.snapshot_id = std::move(*found);
    context.time_travel = *request.time_travel;
    context.lsn = *lsn;
    context.pinned = true;
    return context;
  }
  // With neither option set, the current snapshot is recorded with pinned left false and no view,
  // so the mode paths read the live graph.
  context.snapshot_id = repository_->current_snapshot_id();
  const auto lsn = storage::snapshot::parse_snapshot_id(context.snapshot_id);
  if (!lsn) return std::unexpected(bad_snapshot_id(context.snapshot_id));
  context.lsn = *lsn;
  return context;
}

std::expected<std::shared_ptr<const storage::repo::GraphView>, QueryError> QueryEngine::pin_snapshot(
    std::string_view snapshot_id) const {
  // The repository builds a view only when the cache has none for this id.
  auto view = view_cache_->get_or_build(snapshot_id, [&] { return repository_->view_at_snapshot(snapshot_id); });
  if (view) return std::move(*view);
  RepositoryError& error = view.error();
  // InvalidSnapshotId and SnapshotNotFound become query errors that name the id; any other code
  // keeps the repository's error.
  switch (error.code) {
    case RepositoryErrc::InvalidSnapshotId:
      return std::unexpected(bad_snapshot_id(snapshot_id));
    case RepositoryErrc::SnapshotNotFound:
      return std::unexpected(QueryError::not_found(fmt::format("snapshot_id `{}`", snapshot_id)));
    default:
      return std::unexpected(QueryError::from_repository(std::move(error)));
  }
}

std::vector<core::model::Node> QueryEngine::fetch_nodes(std::span<const std::uint64_t> ids,
                                                        const storage::repo::GraphView* view,
                                                        const storage::session::Session* session) const {
  std::vector<core::model::Node> found;
  found.reserve(ids.size());
  std::vector<std::uint64_t> missing;
  // The result lists session records in ids order, then the graph records in the order get_nodes
  // returns them; ids found nowhere are absent, so the result can be shorter than ids.
  for (const std::uint64_t id : ids) {
    if (session != nullptr) {
      if (const auto it = session->nodes.find(id); it != session->nodes.end()) {
        found.push_back(it->second);
        continue;
      }
    }
    missing.push_back(id);
  }
  // Skips the graph read when the session covered every id.
  if (missing.empty()) return found;
  std::vector<core::model::Node> rest = view != nullptr ? view->get_nodes(missing) : repository_->get_nodes(missing);
  found.insert(found.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return found;
}

}  // namespace query::engine
