/*
 * Tests of reading a QueryRequest from parsed JSON and then validating it. Reading takes an object
 * with named keys or an array in declaration order, ignores unknown keys, and reports shape
 * problems as a RequestReadErrc code. Validation then checks ranges, blank texts, dates and time
 * travel, and yields one QueryValidationError whose message the table compares. Other tests cover
 * defaults, array order, the embedding model choice, deep nesting and the message texts.
 */
#include "query/language/query_request.h"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace query::language {
namespace {

using nlohmann::json;

// What reading and then validating a request gives: a reader failure (its code), a validation
// message, or success.
struct Outcome {
  // Set only when from_json_value fails, in which case validation never runs.
  std::optional<RequestReadErrc> read_error;
  std::optional<std::string> invalid;  // the validation message
};

// Parsing has exceptions turned off, so every table text must be valid JSON; the EXPECT flags any
// that is not.
Outcome run(std::string_view text) {
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  EXPECT_FALSE(value.is_discarded()) << text;
  auto request = QueryRequest::from_json_value(std::move(value));
  // A read failure returns its code with no message.
  if (!request) return {request.error().code, std::nullopt};
  const auto invalid = request->validate();
  // A valid request leaves both fields empty, which matches a case of kOk, kOk.
  if (!invalid) return {};
  return {std::nullopt, message(*invalid)};
}

// A nullopt fits both optional columns of a Case, so kOk marks either one as expecting nothing.
constexpr std::nullopt_t kOk = std::nullopt;

struct Case {
  const char* name;
  const char* request;
  std::optional<RequestReadErrc> read_error;
  std::optional<std::string_view> invalid;
};

// Reading accepts an array of at most ten elements and treats null as absent for optional texts.
// However, null for the request, query, filters, traversal, top_k or a time bound is InvalidType.
// A search mode is a lowercase text or an object with one key and a null value; other casing or
// names give UnknownVariant, and other key counts give InvalidLength.
TEST(QueryRequest, ReadsAndValidatesEachCase) {
  using enum RequestReadErrc;
  // Numbers must be integer tokens: 5.0 and 5e0 are InvalidType. top_k up to 2^64-1 reads and then
  // fails the 1 to 1000 range, while 2^64 fails reading. Depths 0 and 9 reach validation's 1 to 8
  // range, but 256 and -1 fail reading as InvalidValue.
  const Case kCases[] = {
      // Shapes of the whole request.
      {"only query", R"({"query":"q"})", kOk, kOk},
      {"unknown keys anywhere", R"({"query":"q","x":[1,{"y":null}],"filters":{"z":1,"time_range":{"from":"2024-01-01","to":"2024-01-02","w":true}},"traversal":{"v":"?"}})", kOk, kOk},
      {"no query", R"({"top_k":3})", MissingField, kOk},
      {"empty object", "{}", MissingField, kOk},
      {"empty array", "[]", MissingField, kOk},
      {"one element array", R"(["q"])", kOk, kOk},
      {"full array", R"(["q",{},{},5,"evidence","drift","m","wal-lsn-1","s","2024-05-01"])", kOk, kOk},
      {"eleven elements", R"(["q",{},{},5,"answer","auto",null,null,null,null,null])", InvalidLength, kOk},
      {"null request", "null", InvalidType, kOk},
      {"text request", R"("q")", InvalidType, kOk},
      {"number request", "3", InvalidType, kOk},
      {"query null", R"({"query":null})", InvalidType, kOk},
      {"query number", R"({"query":1})", InvalidType, kOk},
      // Optional texts and records given as null.
      {"filters null", R"({"query":"q","filters":null})", InvalidType, kOk},
      {"traversal null", R"({"query":"q","traversal":null})", InvalidType, kOk},
      {"optional texts null", R"({"query":"q","model_id":null,"snapshot_id":null,"session_id":null,"time_travel":null,"filters":{"time_range":null}})", kOk, kOk},
      {"model id number", R"({"query":"q","model_id":5})", InvalidType, kOk},
      // Numbers.
      {"top_k 0", R"({"query":"q","top_k":0})", kOk, "top_k must be between 1 and 1000"},
      {"top_k 1001", R"({"query":"q","top_k":1001})", kOk, "top_k must be between 1 and 1000"},
      {"top_k 1000", R"({"query":"q","top_k":1000})", kOk, kOk},
      {"top_k largest", R"({"query":"q","top_k":18446744073709551615})", kOk, "top_k must be between 1 and 1000"},
      {"top_k past 64 bits", R"({"query":"q","top_k":18446744073709551616})", InvalidType, kOk},
      {"top_k negative", R"({"query":"q","top_k":-1})", InvalidValue, kOk},
      {"top_k fraction", R"({"query":"q","top_k":5.0})", InvalidType, kOk},
      {"top_k exponent", R"({"query":"q","top_k":5e0})", InvalidType, kOk},
      {"top_k text", R"({"query":"q","top_k":"5"})", InvalidType, kOk},
      {"top_k null", R"({"query":"q","top_k":null})", InvalidType, kOk},
      {"depth 9", R"({"query":"q","traversal":{"depth":9}})", kOk, "traversal.depth must be between 1 and 8"},
      {"depth 0", R"({"query":"q","traversal":{"depth":0}})", kOk, "traversal.depth must be between 1 and 8"},
      {"depth 256", R"({"query":"q","traversal":{"depth":256}})", InvalidValue, kOk},
      {"depth -1", R"({"query":"q","traversal":{"depth":-1}})", InvalidValue, kOk},
      {"depth 1.5", R"({"query":"q","traversal":{"depth":1.5}})", InvalidType, kOk},
      {"traversal array of depth", R"({"query":"q","traversal":[3]})", kOk, kOk},
      {"traversal array too long", R"({"query":"q","traversal":[3,[],1]})", InvalidLength, kOk},
      {"traversal text", R"({"query":"q","traversal":"deep"})", InvalidType, kOk},
      // Modes.
      {"search mode text", R"({"query":"q","search_mode":"drift"})", kOk, kOk},
      {"search mode object", R"({"query":"q","search_mode":{"drift":null}})", kOk, kOk},
      {"search mode capital", R"({"query":"q","search_mode":"Drift"})", UnknownVariant, kOk},
      {"search mode unknown", R"({"query":"q","search_mode":"fast"})", UnknownVariant, kOk},
      {"search mode object value", R"({"query":"q","search_mode":{"drift":1}})", InvalidType, kOk},
      {"search mode two keys", R"({"query":"q","search_mode":{"drift":null,"local":null}})", InvalidLength, kOk},
      {"search mode empty object", R"({"query":"q","search_mode":{}})", InvalidLength, kOk},
      {"search mode number", R"({"query":"q","search_mode":2})", InvalidType, kOk},
      {"mode evidence", R"({"query":"q","mode":"evidence"})", kOk, kOk},
      {"mode unknown", R"({"query":"q","mode":"auto"})", UnknownVariant, kOk},
      // Blank texts.
      {"three spaces", R"({"query":"   "})", kOk, "query must not be empty"},
      {"ideographic spaces", "{\"query\":\"\xE3\x80\x80\xE3\x80\x80\"}", kOk, "query must not be empty"},
      {"letter between spaces", R"({"query":" a "})", kOk, kOk},
      {"blank entity type", R"({"query":"q","filters":{"entity_type":["person",""]}})", kOk, "filters.entity_type must not contain empty values"},
      {"number in entity types", R"({"query":"q","filters":{"entity_type":["person",3]}})", InvalidType, kOk},
      {"bare text entity type", R"({"query":"q","filters":{"entity_type":"person"}})", InvalidType, kOk},
      {"blank relation type", R"({"query":"q","filters":{"relation_type":[" "]}})", kOk, "filters.relation_type must not contain empty values"},
      {"blank traversal relation", R"({"query":"q","traversal":{"relation_types":["\t"]}})", kOk, "traversal.relation_types must not contain empty values"},
      {"empty model id", R"({"query":"q","model_id":""})", kOk, "model_id must not be empty when provided"},
      {"blank snapshot id", R"({"query":"q","snapshot_id":" "})", kOk, "snapshot_id must not be empty when provided"},
      {"malformed snapshot id passes", R"({"query":"q","snapshot_id":"abc"})", kOk, kOk},
      {"blank session id", R"({"query":"q","session_id":""})", kOk, "session_id must not be empty when provided"},
      {"session before time range", R"({"query":"q","session_id":"","filters":{"time_range":{"from":"2024-01-31","to":"2024-01-01"}}})", kOk, "session_id must not be empty when provided"},
      // Time ranges.
      {"inverted range", R"({"query":"q","filters":{"time_range":{"from":"2024-01-31","to":"2024-01-01"}}})", kOk, "filters.time_range.from must be <= filters.time_range.to"},
      {"equal dates", R"({"query":"q","filters":{"time_range":{"from":"2024-01-01","to":"2024-01-01"}}})", kOk, kOk},
      {"short date", R"({"query":"q","filters":{"time_range":{"from":"2024-1-5","to":"2024-01-01"}}})", kOk, "filters.time_range.from/to must be YYYY-MM-DD"},
      {"impossible day", R"({"query":"q","filters":{"time_range":{"from":"2024-02-30","to":"2024-03-01"}}})", kOk, "filters.time_range.from/to must be YYYY-MM-DD"},
      {"date-time in range", R"({"query":"q","filters":{"time_range":{"from":"2024-01-05T00:00:00Z","to":"2024-03-01"}}})", kOk, "filters.time_range.from/to must be YYYY-MM-DD"},
      {"bad to", R"({"query":"q","filters":{"time_range":{"from":"2024-01-05","to":"tomorrow"}}})", kOk, "filters.time_range.from/to must be YYYY-MM-DD"},
      {"range as array", R"({"query":"q","filters":{"time_range":["2024-01-01","2024-01-31"]}})", kOk, kOk},
      {"range array of one", R"({"query":"q","filters":{"time_range":["2024-01-01"]}})", InvalidLength, kOk},
      {"range array of three", R"({"query":"q","filters":{"time_range":["2024-01-01","2024-01-02","2024-01-03"]}})", InvalidLength, kOk},
      {"range without to", R"({"query":"q","filters":{"time_range":{"from":"2024-01-01"}}})", MissingField, kOk},
      {"range from null", R"({"query":"q","filters":{"time_range":{"from":null,"to":"2024-01-01"}}})", InvalidType, kOk},
      {"filters array", R"({"query":"q","filters":[["person"],[],null]})", kOk, kOk},
      {"filters array too long", R"({"query":"q","filters":[[],[],null,1]})", InvalidLength, kOk},
      // Time travel.
      {"travel date", R"({"query":"q","time_travel":"2024-05-01"})", kOk, kOk},
      {"travel utc", R"({"query":"q","time_travel":"2024-05-01T10:00:00Z"})", kOk, kOk},
      {"travel space and offset", R"({"query":"q","time_travel":"2024-05-01 10:00:00.5+09:00"})", kOk, kOk},
      {"travel lower case", R"({"query":"q","time_travel":"2024-05-01t10:00:60z"})", kOk, kOk},
      {"travel no offset", R"({"query":"q","time_travel":"2024-05-01T10:00:00"})", kOk, "time_travel must be YYYY-MM-DD or RFC3339 format"},
      {"travel leading space", R"({"query":"q","time_travel":" 2024-05-01"})", kOk, "time_travel must be YYYY-MM-DD or RFC3339 format"},
      {"travel empty", R"({"query":"q","time_travel":""})", kOk, "time_travel must be YYYY-MM-DD or RFC3339 format"},
      {"travel spaces", R"({"query":"q","time_travel":"   "})", kOk, "time_travel must be YYYY-MM-DD or RFC3339 format"},
      {"travel hour 24", R"({"query":"q","time_travel":"2024-05-01T24:00:00Z"})", kOk, "time_travel must be YYYY-MM-DD or RFC3339 format"},
      {"travel empty fraction", R"({"query":"q","time_travel":"2024-05-01T10:00:00.Z"})", kOk, "time_travel must be YYYY-MM-DD or RFC3339 format"},
  };
  // Blank means whitespace only, and snapshot_id is checked only for blankness. The session case
  // shows that a blank session_id is reported before an inverted time range.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Outcome got = run(c.request);
    EXPECT_EQ(got.read_error, c.read_error);
    // The table's string_view expectation is turned into an optional string so it compares with
    // run's result.
    EXPECT_EQ(got.invalid, c.invalid ? std::optional<std::string>(*c.invalid) : std::nullopt);
  }
}

TEST(QueryRequest, OnlyQueryTakesEveryDefault) {
  // The query keeps its surrounding spaces, and equality with a default request shows reading sets
  // nothing else.
  const auto r = QueryRequest::from_json_value(json{{"query", "  a  "}});
  ASSERT_TRUE(r.has_value());
  QueryRequest expected;
  expected.query = "  a  ";
  EXPECT_EQ(*r, expected);
  EXPECT_EQ(r->top_k, 20u);
  EXPECT_EQ(r->traversal.depth, 1);
  EXPECT_EQ(r->mode, QueryMode::Answer);
  EXPECT_EQ(r->search_mode, SearchMode::Auto);
  // With no model_id, the embedding model falls back to the default id.
  EXPECT_EQ(r->embedding_model_id(), "embedding-default-v1");
}

TEST(QueryRequest, ArrayFormFollowsDeclarationOrder) {
  // Filters hold entity types, relation types and a two-date range; traversal holds depth and
  // relation types. These are followed by top_k, mode, search_mode, model_id, snapshot_id,
  // session_id and time_travel.
  const auto r = QueryRequest::from_json_value(
      json::parse(R"(["q",[["p"],["r"],["2024-01-01","2024-01-02"]],[3,["x"]],7,"evidence","global","m","wal-lsn-4","s","2024-05-01"])"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->filters.entity_type, std::vector<std::string>{"p"});
  EXPECT_EQ(r->filters.relation_type, std::vector<std::string>{"r"});
  EXPECT_EQ(r->filters.time_range, (TimeRange{"2024-01-01", "2024-01-02"}));
  EXPECT_EQ(r->traversal.depth, 3);
  EXPECT_EQ(r->traversal.relation_types, std::vector<std::string>{"x"});
  EXPECT_EQ(r->top_k, 7u);
  EXPECT_EQ(r->mode, QueryMode::Evidence);
  EXPECT_EQ(r->search_mode, SearchMode::Global);
  EXPECT_EQ(r->model_id, "m");
  EXPECT_EQ(r->snapshot_id, "wal-lsn-4");
  EXPECT_EQ(r->session_id, "s");
  EXPECT_EQ(r->time_travel, "2024-05-01");
  EXPECT_EQ(r->embedding_model_id(), "m");
}

TEST(QueryRequest, EmptyModelIdIsKeptAsTheEmbeddingModel) {
  QueryRequest r;
  // An empty model_id is returned as it is rather than falling back; validation rejects it
  // separately.
  r.model_id = "";
  EXPECT_EQ(r.embedding_model_id(), "");
}

TEST(QueryRequest, DeeplyNestedUnknownValuesAndBadInputNeverCrash) {
  // The parser may refuse nesting this deep, so each check runs only when parsing succeeded.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  json value = json::parse("{\"query\":\"q\",\"x\":" + deep + "}", nullptr, false);
  if (!value.is_discarded()) {
    const auto r = QueryRequest::from_json_value(std::move(value));
    EXPECT_TRUE(r.has_value());
  }
  json nested = json::parse("{\"query\":\"q\",\"filters\":{\"entity_type\":" + deep + "}}", nullptr, false);
  if (!nested.is_discarded()) {
    const auto r = QueryRequest::from_json_value(std::move(nested));
    // The reader skips the unknown key, but entity_type needs texts and finds a nested array,
    // giving InvalidType.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, RequestReadErrc::InvalidType);
  }
  // A string that is not valid UTF-8 only reaches the reader from a value built in code.
  json bad = {{"query", std::string("\xFF\xFE")}};
  // The reader does not check UTF-8, so the query is accepted.
  EXPECT_TRUE(QueryRequest::from_json_value(std::move(bad)).has_value());
}

TEST(QueryValidationError, EveryMessage) {
  using enum QueryValidationError;
  const std::pair<QueryValidationError, std::string_view> kTexts[] = {
      {EmptyQuery, "query must not be empty"},
      {TopKOutOfRange, "top_k must be between 1 and 1000"},
      {DepthOutOfRange, "traversal.depth must be between 1 and 8"},
      {EmptyEntityType, "filters.entity_type must not contain empty values"},
      {EmptyRelationType, "filters.relation_type must not contain empty values"},
      {EmptyTraversalRelationType, "traversal.relation_types must not contain empty values"},
      {InvalidTimeRangeDate, "filters.time_range.from/to must be YYYY-MM-DD"},
      {TimeRangeInverted, "filters.time_range.from must be <= filters.time_range.to"},
      {EmptyModelId, "model_id must not be empty when provided"},
      {EmptySnapshotId, "snapshot_id must not be empty when provided"},
      {EmptySessionId, "session_id must not be empty when provided"},
      {InvalidTimeTravel, "time_travel must be YYYY-MM-DD or RFC3339 format"},
  };
  // Each message must match exactly, since the case table compares these same texts.
  for (const auto& [e, text] : kTexts) EXPECT_EQ(message(e), text);
}

}  // namespace
}  // namespace query::language
