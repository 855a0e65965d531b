#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "query/engine/query_error.h"
#include "storage/repo/graph_view.h"

namespace query::engine::planning {

// The state of the graph store one query reads. Built once per query by
// QueryEngine::resolve_snapshot_context; a plain value that lives as long as the query.
struct SnapshotContext {
  // The snapshot the query reads, copied into the response.
  std::string snapshot_id;
  // The request's time_travel text, present only when the snapshot was found through it.
  std::optional<std::string> time_travel;
  // The log position parsed from `snapshot_id`; the community summaries' validity is tested on it.
  std::uint64_t lsn = 0;
  // A read view of the whole graph at `snapshot_id`. Present for a pinned query; a live query gets
  // one only when the global path needs it for the community provider.
  std::shared_ptr<const storage::repo::GraphView> pinned_view;
  // True when the request named a snapshot_id or a time_travel; never changed afterwards.
  bool pinned = false;
  // A pinned query read from the live graph, which held exactly `lsn` when the query started
  // (PinnedRead::LiveWhenCurrent); `pinned_view` is then null until a commit lands meanwhile.
  bool reads_live = false;
};

// How a pinned query reads its position.
enum class PinnedRead : std::uint8_t {
  // Through a read view, from the view cache or built.
  View,
  // Through the live graph while it holds exactly that position and no view of it is cached: the
  // same data, without copying the graph into a view. The caller checks afterwards that no commit
  // landed meanwhile (Repository::applied_lsn), and otherwise reads a view.
  LiveWhenCurrent,
};

// The instant a time_travel text names, in milliseconds since the Unix epoch:
// - a "%Y-%m-%d" date (exactly ten bytes) names the last millisecond of that day in UTC, so
//   1970-01-01 gives 86399999 and 1969-12-31 gives -1;
// - an RFC 3339 date-time with an offset ("T", "t" or a space between date and time, optional
//   fraction, a leap second 60 accepted, "Z", "z" or a signed hh:mm offset) names that moment,
//   the fraction truncated to whole milliseconds.
// Anything else: InvalidQuery "time_travel must be YYYY-MM-DD or RFC3339 format".
[[nodiscard]] std::expected<std::int64_t, QueryError> parse_time_travel(std::string_view text);

}  // namespace query::engine::planning
