/*
 * Maps each request validation error to the sentence shown to callers. The two range messages are
 * built with core::text::fill from kMaxTopK and kMaxDepth, declared with the request, so the text
 * follows those limits if they change. A value outside the enumeration gets a generic message.
 */
#include "query/language/query_validation_error.h"

#include <string>

#include "core/text/fill.h"
#include "query/language/query_request.h"

namespace query::language {

std::string message(QueryValidationError e) {
  using enum QueryValidationError;
  switch (e) {
    case EmptyQuery: return "query must not be empty";
    // fill puts the limit's decimal text in place of {}, so a limit of 1000 would read "top_k must
    // be between 1 and 1000".
    case TopKOutOfRange: return core::text::fill("top_k must be between 1 and {}", {std::to_string(kMaxTopK)});
    case DepthOutOfRange:
      return core::text::fill("traversal.depth must be between 1 and {}", {std::to_string(kMaxDepth)});
    case EmptyEntityType: return "filters.entity_type must not contain empty values";
    case EmptyRelationType: return "filters.relation_type must not contain empty values";
    case EmptyTraversalRelationType: return "traversal.relation_types must not contain empty values";
    case InvalidTimeRangeDate: return "filters.time_range.from/to must be YYYY-MM-DD";
    case TimeRangeInverted: return "filters.time_range.from must be <= filters.time_range.to";
    case EmptyModelId: return "model_id must not be empty when provided";
    case EmptySnapshotId: return "snapshot_id must not be empty when provided";
    case EmptySessionId: return "session_id must not be empty when provided";
    case InvalidTimeTravel: return "time_travel must be YYYY-MM-DD or RFC3339 format";
  }
  // Reached only for a value outside the listed enumerators.
  return "invalid query";
}

}  // namespace query::language
