/*
 * Reads a QueryRequest from JSON, where the request and its nested filters and traversal records
 * may each be either an object keyed by field name or an array by position. Unknown keys are
 * ignored, absent fields keep their defaults, and only "query" is required. Each read error
 * carries a code and the dotted path of the field at fault. Parsing checks only JSON types and
 * integer bounds; validate then checks emptiness, ranges and date formats in a fixed order.
 */
#include "query/language/query_request.h"

#include <array>
#include <limits>
#include <utility>

#include "core/text/white_space.h"
#include "query/language/dates.h"

namespace query::language {

namespace {

using Json = nlohmann::json;

// Wraps a code and a field path as the error side of any of the readers' expected results.
std::unexpected<RequestReadError> fail(RequestReadErrc code, std::string field) {
  return std::unexpected(RequestReadError{code, std::move(field)});
}

// The string is moved out of the JSON value, which is why readers take Json& and from_json_value
// takes its argument by value.
std::expected<std::string, RequestReadError> read_text(Json& v, const std::string& field) {
  if (!v.is_string()) return fail(RequestReadErrc::InvalidType, field);
  return std::move(v.get_ref<std::string&>());
}

std::expected<std::optional<std::string>, RequestReadError> read_optional_text(Json& v, const std::string& field) {
  // JSON null means the field is absent; any other non-string value is refused.
  if (v.is_null()) return std::optional<std::string>();
  auto text = read_text(v, field);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

// An element of the wrong type reports the list's own name, without its index.
std::expected<std::vector<std::string>, RequestReadError> read_text_list(Json& v, const std::string& field) {
  if (!v.is_array()) return fail(RequestReadErrc::InvalidType, field);
  std::vector<std::string> out;
  out.reserve(v.size());
  for (Json& element : v) {
    auto text = read_text(element, field);
    if (!text) return std::unexpected(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

// A JSON integer within 0..max. JSON text keeps integers that fit 64 bits as integers and every
// other number (fractions, exponents, values past 2^64-1) as floats, which are refused.
std::expected<std::uint64_t, RequestReadError> read_unsigned(const Json& v, std::uint64_t max,
                                                            const std::string& field) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    // E.g. for traversal.depth, whose maximum is 255, the value 256 gives InvalidValue.
    if (n > max) return fail(RequestReadErrc::InvalidValue, field);
    return n;
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    // Negative integers arrive here and get InvalidValue, not InvalidType.
    if (n < 0 || static_cast<std::uint64_t>(n) > max) return fail(RequestReadErrc::InvalidValue, field);
    return static_cast<std::uint64_t>(n);
  }
  return fail(RequestReadErrc::InvalidType, field);
}

// A variant's exact name, or an object with that single key holding null.
template <typename Enum, std::size_t N>
std::expected<Enum, RequestReadError> read_variant(const Json& v, const std::array<Enum, N>& variants,
                                                   const std::string& field) {
  const std::string* name = nullptr;
  if (v.is_string()) {
    // name points into v, which outlives the loop below.
    name = &v.get_ref<const std::string&>();
  } else if (v.is_object()) {
    // {"answer": null} is accepted; {} or two keys give InvalidLength, and {"answer": 1} gives
    // InvalidType.
    if (v.size() != 1) return fail(RequestReadErrc::InvalidLength, field);
    if (!v.begin().value().is_null()) return fail(RequestReadErrc::InvalidType, field);
    name = &v.begin().key();
  } else {
    return fail(RequestReadErrc::InvalidType, field);
  }
  for (const Enum e : variants) {
    // Matching is exact and case-sensitive against the name() strings defined below.
    if (language::name(e) == *name) return e;
  }
  return fail(RequestReadErrc::UnknownVariant, field);
}

constexpr std::array kQueryModes = {QueryMode::Answer, QueryMode::Evidence};
constexpr std::array kSearchModes = {SearchMode::Local, SearchMode::Global, SearchMode::Drift, SearchMode::Auto};

// Reads either {"from": ..., "to": ...}, where other keys are ignored and both keys are required,
// or a two-element array [from, to]. The texts are not checked as dates here; validate does that.
std::expected<std::optional<TimeRange>, RequestReadError> read_time_range(Json& v) {
  const std::string field = "filters.time_range";
  if (v.is_null()) return std::optional<TimeRange>();
  std::optional<std::string> from;
  std::optional<std::string> to;
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      std::optional<std::string>* slot = it.key() == "from" ? &from : it.key() == "to" ? &to : nullptr;
      if (slot == nullptr) continue;
      auto text = read_text(it.value(), field + "." + it.key());
      if (!text) return std::unexpected(text.error());
      *slot = std::move(*text);
    }
    if (!from) return fail(RequestReadErrc::MissingField, field + ".from");
    if (!to) return fail(RequestReadErrc::MissingField, field + ".to");
  } else if (v.is_array()) {
    if (v.size() != 2) return fail(RequestReadErrc::InvalidLength, field);
    auto f = read_text(v[0], field + ".from");
    if (!f) return std::unexpected(f.error());
    auto t = read_text(v[1], field + ".to");
    if (!t) return std::unexpected(t.error());
    from = std::move(*f);
    to = std::move(*t);
  } else {
    return fail(RequestReadErrc::InvalidType, field);
  }
  return TimeRange{std::move(*from), std::move(*to)};
}

// Reads field `index` of `QueryFilters` from `v` into `out`.
std::expected<void, RequestReadError> read_filters_field(std::size_t index, Json& v, QueryFilters& out) {
  // Index 2 is handled as the default branch; read_record passes indices 0 to 2 here, since the
  // filters record has three keys.
  switch (index) {
    case 0: {
      auto list = read_text_list(v, "filters.entity_type");
      if (!list) return std::unexpected(list.error());
      out.entity_type = std::move(*list);
      return {};
    }
    case 1: {
      auto list = read_text_list(v, "filters.relation_type");
      if (!list) return std::unexpected(list.error());
      out.relation_type = std::move(*list);
      return {};
    }
    default: {
      auto range = read_time_range(v);
      if (!range) return std::unexpected(range.error());
      out.time_range = std::move(*range);
      return {};
    }
  }
}

std::expected<void, RequestReadError> read_traversal_field(std::size_t index, Json& v, Traversal& out) {
  if (index == 0) {
    // Capped at 255 so the value fits the uint8_t field; validate narrows it further to kMaxDepth.
    auto depth = read_unsigned(v, std::numeric_limits<std::uint8_t>::max(), "traversal.depth");
    if (!depth) return std::unexpected(depth.error());
    out.depth = static_cast<std::uint8_t>(*depth);
    return {};
  }
  auto list = read_text_list(v, "traversal.relation_types");
  if (!list) return std::unexpected(list.error());
  out.relation_types = std::move(*list);
  return {};
}

// Reads a record whose fields are named `keys`, from an object by key or an array by position,
// calling read_field(index, value) for each field present.
template <std::size_t N, typename ReadField>
std::expected<void, RequestReadError> read_record(Json& v, const std::array<std::string_view, N>& keys,
                                                  const std::string& field, ReadField read_field) {
  // Fields absent from an object are left as they are in out, and keys not in keys are skipped.
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (std::size_t i = 0; i < N; ++i) {
        if (it.key() != keys[i]) continue;
        if (auto r = read_field(i, it.value()); !r) return r;
        break;
      }
    }
    return {};
  }
  if (v.is_array()) {
    // A shorter array fills only the leading fields, e.g. [3] for traversal sets depth alone.
    if (v.size() > N) return fail(RequestReadErrc::InvalidLength, field);
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (auto r = read_field(i, v[i]); !r) return r;
    }
    return {};
  }
  return fail(RequestReadErrc::InvalidType, field);
}

// Both tables list the same ten names. In the array form, mode and search_mode come before
// model_id, e.g. ["q", {}, {}, 5, "evidence"] sets mode to Evidence.
constexpr std::array<std::string_view, 10> kRequestKeys = {
    "query", "filters", "traversal", "top_k", "model_id", "mode", "search_mode", "snapshot_id", "session_id",
    "time_travel"};
// Positions of the array form, in declaration order.
constexpr std::array<std::string_view, 10> kRequestOrder = {
    "query", "filters", "traversal", "top_k", "mode", "search_mode", "model_id", "snapshot_id", "session_id",
    "time_travel"};

// The last branch covers every key not matched above, so only the table keys may be passed in;
// anything else would be written to time_travel.
std::expected<void, RequestReadError> read_request_field(std::string_view key, Json& v, QueryRequest& out,
                                                         bool& has_query) {
  const std::string field(key);
  if (key == "query") {
    auto text = read_text(v, field);
    if (!text) return std::unexpected(text.error());
    out.query = std::move(*text);
    has_query = true;
    return {};
  }
  if (key == "filters") {
    return read_record(v, std::array<std::string_view, 3>{"entity_type", "relation_type", "time_range"}, field,
                       [&](std::size_t i, Json& f) { return read_filters_field(i, f, out.filters); });
  }
  if (key == "traversal") {
    return read_record(v, std::array<std::string_view, 2>{"depth", "relation_types"}, field,
                       [&](std::size_t i, Json& f) { return read_traversal_field(i, f, out.traversal); });
  }
  if (key == "top_k") {
    // The whole 64-bit range is accepted here; validate applies kMaxTopK.
    auto n = read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), field);
    if (!n) return std::unexpected(n.error());
    out.top_k = *n;
    return {};
  }
  if (key == "mode") {
    auto mode = read_variant(v, kQueryModes, field);
    if (!mode) return std::unexpected(mode.error());
    out.mode = *mode;
    return {};
  }
  if (key == "search_mode") {
    auto mode = read_variant(v, kSearchModes, field);
    if (!mode) return std::unexpected(mode.error());
    out.search_mode = *mode;
    return {};
  }
  std::optional<std::string>* slot = key == "model_id"      ? &out.model_id
                                     : key == "snapshot_id" ? &out.snapshot_id
                                     : key == "session_id"  ? &out.session_id
                                                            : &out.time_travel;
  auto text = read_optional_text(v, field);
  if (!text) return std::unexpected(text.error());
  *slot = std::move(*text);
  return {};
}

bool any_blank(const std::vector<std::string>& texts) {
  for (const std::string& t : texts) {
    if (core::text::is_blank(t)) return true;
  }
  return false;
}

bool present_and_blank(const std::optional<std::string>& text) {
  return text && core::text::is_blank(*text);
}

}  // namespace

// The returns after each switch cover values outside the listed enumerators.
std::string_view name(QueryMode mode) noexcept {
  switch (mode) {
    case QueryMode::Answer: return "answer";
    case QueryMode::Evidence: return "evidence";
  }
  return "answer";
}

std::string_view name(SearchMode mode) noexcept {
  switch (mode) {
    case SearchMode::Local: return "local";
    case SearchMode::Global: return "global";
    case SearchMode::Drift: return "drift";
    case SearchMode::Auto: return "auto";
  }
  return "auto";
}

std::expected<QueryRequest, RequestReadError> QueryRequest::from_json_value(nlohmann::json value) {
  QueryRequest request;
  bool has_query = false;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      // Keys missing from kRequestKeys are ignored without error.
      for (const std::string_view key : kRequestKeys) {
        if (it.key() != key) continue;
        if (auto r = read_request_field(key, it.value(), request, has_query); !r) return std::unexpected(r.error());
        break;
      }
    }
  } else if (value.is_array()) {
    if (value.size() > kRequestOrder.size()) return fail(RequestReadErrc::InvalidLength, "request");
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto r = read_request_field(kRequestOrder[i], value[i], request, has_query); !r) {
        return std::unexpected(r.error());
      }
    }
  } else {
    return fail(RequestReadErrc::InvalidType, "request");
  }
  // A "query" that is present but null never reaches here: read_text has already refused it as
  // InvalidType.
  if (!has_query) return fail(RequestReadErrc::MissingField, "query");
  return request;
}

// Checks run in a fixed order and the first failure is returned. E.g. a blank query with top_k 0
// reports EmptyQuery.
std::optional<QueryValidationError> QueryRequest::validate() const {
  using enum QueryValidationError;
  if (core::text::is_blank(query)) return EmptyQuery;
  if (top_k == 0 || top_k > kMaxTopK) return TopKOutOfRange;
  if (traversal.depth == 0 || traversal.depth > kMaxDepth) return DepthOutOfRange;
  if (any_blank(filters.entity_type)) return EmptyEntityType;
  if (any_blank(filters.relation_type)) return EmptyRelationType;
  if (any_blank(traversal.relation_types)) return EmptyTraversalRelationType;
  if (present_and_blank(model_id)) return EmptyModelId;
  if (present_and_blank(snapshot_id)) return EmptySnapshotId;
  if (present_and_blank(session_id)) return EmptySessionId;
  if (filters.time_range) {
    // Both ends must be plain YYYY-MM-DD dates. from equal to to is allowed; only from after to is
    // refused.
    const auto from = parse_date(filters.time_range->from);
    if (!from) return InvalidTimeRangeDate;
    const auto to = parse_date(filters.time_range->to);
    if (!to) return InvalidTimeRangeDate;
    if (*from > *to) return TimeRangeInverted;
  }
  if (time_travel) {
    if (core::text::is_blank(*time_travel)) return InvalidTimeTravel;
    // Accepts either a plain date or an RFC 3339 timestamp.
    if (!parse_date(*time_travel) && !parse_rfc3339(*time_travel)) return InvalidTimeTravel;
  }
  return std::nullopt;
}

// The default applies only when model_id is absent; a present but blank id is refused by validate
// instead.
std::string QueryRequest::embedding_model_id() const {
  return model_id ? *model_id : std::string(kDefaultEmbeddingModelId);
}

}  // namespace query::language
