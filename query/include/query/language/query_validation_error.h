#pragma once

#include <cstdint>
#include <string>

namespace query::language {

// The first value rule a request breaks. Declared in this order; validation checks the three
// optional texts (EmptyModelId, EmptySnapshotId, EmptySessionId) before the time range.
enum class QueryValidationError : std::uint8_t {
  EmptyQuery = 0,
  TopKOutOfRange,              // its text carries the bound 1000
  DepthOutOfRange,             // its text carries the bound 8
  EmptyEntityType,
  EmptyRelationType,
  EmptyTraversalRelationType,
  InvalidTimeRangeDate,
  TimeRangeInverted,
  EmptyModelId,
  EmptySnapshotId,
  EmptySessionId,
  InvalidTimeTravel,
};

// The fixed text, bounds filled in: "query must not be empty", "top_k must be between 1 and 1000".
std::string message(QueryValidationError e);

}  // namespace query::language
