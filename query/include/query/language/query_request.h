#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "query/language/query_validation_error.h"
#include "query/language/request_read_error.h"

// The query language: one request record and its parts. Plain data; validation is the only
// behaviour.
namespace query::language {

// Whether the response carries an answer text. Names: "answer", "evidence".
enum class QueryMode : std::uint8_t { Answer = 0, Evidence = 1 };

// The retrieval mode asked for; the planner resolves Auto. Names: "local", "global", "drift",
// "auto".
enum class SearchMode : std::uint8_t { Local = 0, Global = 1, Drift = 2, Auto = 3 };

std::string_view name(QueryMode mode) noexcept;
std::string_view name(SearchMode mode) noexcept;

// The embedding model a request without "model_id" uses.
inline constexpr std::string_view kDefaultEmbeddingModelId = "embedding-default-v1";

// The bounds that validation holds `top_k` and `traversal.depth` to (from 1).
inline constexpr std::uint64_t kMaxTopK = 1000;
inline constexpr std::uint8_t kMaxDepth = 8;

// Both dates are meant as YYYY-MM-DD; validation checks them.
struct TimeRange {
  std::string from;
  std::string to;

  friend bool operator==(const TimeRange&, const TimeRange&) = default;
};

struct QueryFilters {
  std::vector<std::string> entity_type;    // keep nodes of these entity types; empty keeps all
  std::vector<std::string> relation_type;  // keep edges of these relations; empty keeps all
  std::optional<TimeRange> time_range;

  friend bool operator==(const QueryFilters&, const QueryFilters&) = default;
};

struct Traversal {
  std::uint8_t depth = 1;                   // graph expansion depth
  std::vector<std::string> relation_types;  // relations expansion may follow; empty follows all

  friend bool operator==(const Traversal&, const Traversal&) = default;
};

// One query. Fields are in declaration order, which is also the order of the array form.
struct QueryRequest {
  std::string query;
  QueryFilters filters;
  Traversal traversal;
  std::uint64_t top_k = 20;
  QueryMode mode = QueryMode::Answer;
  SearchMode search_mode = SearchMode::Auto;
  std::optional<std::string> model_id;     // embedding model; absent: kDefaultEmbeddingModelId
  std::optional<std::string> snapshot_id;  // "wal-lsn-<lsn>", read when the snapshot is pinned
  std::optional<std::string> session_id;   // working-memory session joining the search
  std::optional<std::string> time_travel;  // a date or an RFC 3339 date-time to read the store at

  // Reads a request from a JSON object (by key) or array (by position, at most 10 elements).
  // Unknown keys are skipped at every level whatever their values; missing keys take the defaults
  // above; "query" is required. Every known key must hold its JSON type exactly:
  // - texts are strings; optional texts are strings or null (null: absent);
  // - lists of texts are arrays of strings;
  // - "top_k" is an integer 0..2^64-1 and "traversal.depth" an integer 0..255 (no fraction, no
  //   exponent, no negative value, no float);
  // - "mode" and "search_mode" are a variant's exact name, or an object with that one key
  //   holding null;
  // - "filters" is an object or an array of at most 3 elements; "traversal" an object or an array
  //   of at most 2; "time_range" null, an object with "from" and "to", or an array of exactly 2.
  // The first broken rule ends reading with a RequestReadError naming the field. Never throws.
  [[nodiscard]] static std::expected<QueryRequest, RequestReadError> from_json_value(nlohmann::json value);

  // The first broken value rule, in this order, or nullopt when all hold: blank query; top_k not
  // in 1..1000; depth not in 1..8; a blank entry of filters.entity_type, filters.relation_type,
  // traversal.relation_types; a present but blank model_id, snapshot_id, session_id; a time range
  // whose ends are not dates (YYYY-MM-DD) or whose from is later than its to; a time_travel that
  // is blank or neither a date nor an RFC 3339 date-time with an offset. Blank means empty once
  // Unicode White_Space is trimmed from both ends; stored values keep their spaces.
  [[nodiscard]] std::optional<QueryValidationError> validate() const;

  // `model_id` when present (even when empty), else kDefaultEmbeddingModelId.
  [[nodiscard]] std::string embedding_model_id() const;

  friend bool operator==(const QueryRequest&, const QueryRequest&) = default;
};

}  // namespace query::language
